// SPDX-License-Identifier: GPL-3.0-or-later
// The page in Debian's chromium, headless, against the real usbprint-serve on the virtual
// printer. What a case checks is what a user or the printer sees: the page's words and roles,
// every request the browser made, and the bytes the printer received.
//   node cases.mjs CASE     run one case of the table below
//   node cases.mjs --list   print the case names
// USBPRINT_SERVE and VIRTUAL_PRINTER name the binaries; CHROMIUM the browser (/usr/bin/chromium).
// KEEP_E2E=1 keeps the work folder.

import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { caseFolder, children, chosenCase, makeJob, server, until } from './serve.mjs';

// Loaded once a case runs, so that --list needs no packages.
const require = createRequire(import.meta.url);
let axeSource = '';

const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
const timeout = 30000;

function fail(text) {
  throw new Error(text);
}

function expect(condition, text) {
  if (!condition) {
    fail(text);
  }
}

// Every page's record, for the console errors at the end of the case.
const records = [];
// Every page's context, closed before a case stops the server on purpose: a page left open would
// take the stop for a lost server and log its retries as errors.
const contexts = [];

// One case's browser page, recording every request it made and every console error.
async function openPage(browser, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport || { width: 1280, height: 900 },
    locale: options.locale || 'en-US',
    colorScheme: options.colorScheme || 'light',
    serviceWorkers: 'block',
    hasTouch: Boolean(options.hasTouch),
  });
  if (options.permissions) {
    await context.grantPermissions(options.permissions);
  }
  contexts.push(context);
  const page = await context.newPage();
  page.setDefaultTimeout(timeout);
  const record = { requests: [], errors: [], sockets: [], responses: [], failed: [] };
  records.push(record);
  page.on('request', (request) => record.requests.push({ url: request.url(), headers: request.headers() }));
  page.on('response', (response) => record.responses.push(response));
  page.on('requestfailed', (request) => record.failed.push(`${request.method()} ${request.url()}: ${request.failure().errorText}`));
  page.on('websocket', (socket) => record.sockets.push(socket.url()));
  page.on('console', (message) => {
    if (message.type() === 'error') {
      const where = message.location();
      record.errors.push(where && where.url ? `${message.text()} (${where.url})` : message.text());
    }
  });
  page.on('pageerror', (error) => record.errors.push(String(error)));
  return { context, page, record };
}

const status = (page) => page.getByRole('status');
const statusText = async (page) => (await status(page).textContent()).trim();

async function statusStarts(page, words, seconds = 30) {
  const wanted = [].concat(words);
  let seen = '';
  await until(`the status to begin with "${wanted.join('" or "')}" (it says "${seen}")`, async () => {
    seen = await statusText(page);
    return wanted.some((word) => seen.startsWith(word));
  }, seconds);
  return seen;
}

async function paired(page, serve) {
  await page.goto(`${serve.url}#key=${serve.key}`);
  await statusStarts(page, 'Ready');
}

async function chooseFile(page, file) {
  await page.getByLabel('Job file').setInputFiles(file);
}

// A drop of file on the page, as a file manager's drag ends.
async function dropFile(page, file) {
  const bytes = fs.readFileSync(file).toString('base64');
  const transfer = await page.evaluateHandle(
    ({ name, data }) => {
      const raw = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
      const dt = new DataTransfer();
      dt.items.add(new File([raw], name, { type: 'application/octet-stream' }));
      return dt;
    },
    { name: path.basename(file), data: bytes },
  );
  await page.dispatchEvent('main', 'dragover', { dataTransfer: transfer });
  await page.dispatchEvent('main', 'drop', { dataTransfer: transfer });
}

function jobRow(page, name) {
  return page.getByRole('list', { name: 'Jobs' }).getByRole('listitem').filter({ hasText: name });
}

// The server stopped at the end of a case, its pages closed first.
async function stopServer(serve) {
  await Promise.all(contexts.splice(0).map((context) => context.close()));
  await serve.stop();
}

async function receivedEquals(serve, file) {
  await stopServer(serve);
  const got = fs.existsSync(serve.received) ? fs.readFileSync(serve.received) : Buffer.alloc(0);
  const want = fs.readFileSync(file);
  expect(got.equals(want), `the printer received ${got.length} bytes that differ from the ${want.length} of the job`);
}

async function axeClean(page, label) {
  // Through the debugger, as the page's policy rightly refuses an inline script.
  await page.evaluate(axeSource);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  const bad = result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  expect(bad.length === 0, `${label}: ${bad.map((v) => `${v.id} (${v.impact}) at ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`).join('; ')}`);
}

// One request to the server as an app makes it, from a loopback address of the case's choice
// (each address may open one request every 10 s); the answer's status and JSON body.
function call(s, method, route, { body, key, from } = {}) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : JSON.stringify(body);
    const headers = {};
    if (data) {
      headers['Content-Type'] = 'application/json';
    }
    if (key) {
      headers['X-Api-Key'] = key;
    }
    const request = http.request({ host: '127.0.0.1', port: s.port, path: route, method, headers, localAddress: from },
      (answer) => {
        const chunks = [];
        answer.on('data', (chunk) => chunks.push(chunk));
        answer.on('end', () => {
          const text = Buffer.concat(chunks).toString();
          resolve({ status: answer.statusCode, body: text ? JSON.parse(text) : null });
        });
      });
    request.setTimeout(10000, () => request.destroy(new Error(`${method} ${route}: no answer`)));
    request.on('error', reject);
    request.end(data);
  });
}

// An app that asks for a key and then polls once a second, as the slicers do, until an answer
// other than "waiting", at most 120 times, or until it gives up (quit).
class appClient {
  constructor(s, name, from = '127.0.0.1') {
    Object.assign(this, { s, name, from, status: 0, key: '', token: '' });
  }

  async ask() {
    const answer = await call(this.s, 'POST', '/plugin/appkeys/request', { body: { app: this.name }, from: this.from });
    expect(answer.status === 201, `${this.name}'s request: ${answer.status}`);
    this.token = answer.body.app_token;
    this.status = 202;
    this.polling = this.poll().catch(() => {
      this.status = -1;
    });
  }

  async poll() {
    for (let i = 0; i < 120 && this.status === 202; i++) {
      await sleep(1000);
      if (this.quit) {
        return;
      }
      const answer = await call(this.s, 'GET', `/plugin/appkeys/request/${this.token}`, { from: this.from });
      if (answer.status === 200) {
        this.key = answer.body.api_key;
      }
      this.status = answer.status;
    }
  }

  answered(status) {
    return until(`${this.name}'s poll to answer ${status} (now ${this.status})`, () => this.status === status);
  }
}

const asks = (page, app) => page.getByRole('dialog', { name: `${app} asks to use this printer` });

// The table. Each row: the printer's options, and what the case does with the server s, the
// browser and its work folder.
const cases = {
  // The key from the fragment: the fragment gone, kept for the next visit, never in a URL, in
  // every request's header, and the answers for the page under the policy that keeps other
  // sites' scripts out.
  pairing: {
    printer: ['--states', 'NotPrintFinished'],
    async run({ s, browser }) {
      const { page, record } = await openPage(browser);
      await paired(page, s);
      expect(!page.url().includes('#') && !page.url().includes(s.key), `the address keeps the key: ${page.url()}`);
      expect((await page.evaluate(() => localStorage.getItem('usbprint.key'))) === s.key, 'the key is not stored');
      await until('the push channel', () => record.sockets.length === 1);
      await page.reload();
      await statusStarts(page, 'Ready');
      await until('the push channel after the reload', () => record.sockets.length === 2);
      for (const request of record.requests) {
        expect(!request.url.includes(s.key), `a request URL holds the key: ${request.url}`);
        expect(!request.headers.cookie, `a request carries a cookie: ${request.url}`);
        const route = new URL(request.url).pathname;
        if (route.startsWith('/api/') || route.startsWith('/downloads/')) {
          expect(request.headers['x-api-key'] === s.key, `no key header on ${request.url}`);
        }
      }
      for (const socket of record.sockets) {
        expect(!socket.includes(s.key), `the socket's URL holds the key: ${socket}`);
      }
      const types = { '/': 'text/html', '/page/main.js': 'text/javascript', '/page/page.css': 'text/css',
        '/page/manifest.webmanifest': 'application/manifest+json', '/page/usbprint.svg': 'image/svg+xml' };
      for (const [route, type] of Object.entries(types)) {
        const answer = await fetch(new URL(route, s.url));
        expect(answer.status === 200, `${route}: ${answer.status}`);
        expect(answer.headers.get('content-type').startsWith(type), `${route}: ${answer.headers.get('content-type')}`);
        const policy = answer.headers.get('content-security-policy') || '';
        expect(/default-src 'self'/.test(policy) && /frame-ancestors 'none'/.test(policy) && !/unsafe-inline/.test(policy),
          `${route}: policy "${policy}"`);
        expect(answer.headers.get('x-content-type-options') === 'nosniff', `${route}: no nosniff`);
        expect(answer.headers.get('referrer-policy') === 'no-referrer', `${route}: no referrer policy`);
      }
      const manifest = await (await fetch(new URL('/page/manifest.webmanifest', s.url))).json();
      expect(manifest.icons.some((icon) => icon.src === '/page/usbprint.svg'), 'no icon in the manifest');
      const other = await new Promise((resolve, reject) => {
        http.get({ host: '127.0.0.1', port: s.port, path: '/', headers: { Host: 'evil.example' } },
          (answer) => { answer.resume(); resolve(answer.statusCode); }).on('error', reject);
      });
      expect(other === 403, `another host's name is answered: ${other}`);

      // The footer says whether the user is told elsewhere; this server tells nobody.
      await page.getByText('Notifications: off · MQTT: off').waitFor();
      await page.getByRole('button', { name: 'Forget this printer' }).click();
      await page.getByLabel('API key').waitFor();
      expect((await page.evaluate(() => localStorage.getItem('usbprint.key'))) === null, 'the key is still stored');
      await page.reload();
      await page.getByLabel('API key').waitFor();
    },
  },

  // The form: a wrong key is said to be wrong and asked for again; the right one connects.
  key_form: {
    printer: ['--states', 'NotPrintFinished'],
    refusalsExpected: true,
    async run({ s, browser }) {
      const { page } = await openPage(browser);
      await page.goto(s.url);
      const field = page.getByLabel('API key');
      expect((await field.getAttribute('type')) === 'password', 'the key field is not a password field');
      await field.fill('0123456789abcdef');
      await page.getByRole('button', { name: 'Connect' }).click();
      await page.getByText('This API key is wrong').waitFor();
      await field.waitFor();
      expect((await field.inputValue()) === '', 'the wrong key stays in the field');
      await field.fill(s.key);
      await field.press('Enter');
      await statusStarts(page, 'Ready');
      expect(await page.getByText('This API key is wrong').isHidden(), 'the wrong key is still reported');
    },
  },

  // Through the virtual printer's states: sending with its bar, rate and time left; printing
  // with the time since it began and the end from the slicer's estimate; paused; finished, which
  // stays first with the printer ready beside it and raises a banner without notifications.
  states: {
    printer: ['--urb-delay', '10', '--states', 'NotPrintFinished*2,PrintPause*2,NotPrintFinished,PrintFinished'],
    async run({ s, browser, work }) {
      const { page } = await openPage(browser);
      await paired(page, s);
      const job = makeJob(path.join(work, 'part.gcode'), 4 * 1048575, ';TIME:3600');
      await chooseFile(page, job);
      await page.getByRole('button', { name: 'Upload and print' }).click();
      await statusStarts(page, 'Sending to the printer');
      const bar = page.getByRole('progressbar', { name: /sent/ });
      await until('the bar to move and the rate to show', async () => {
        const now = Number(await bar.getAttribute('aria-valuenow'));
        const label = await page.locator('#sendBarLabel').textContent();
        return now > 0 && now < 100 && /\/s · .* left/.test(label);
      });
      expect((await page.getByText('part.gcode', { exact: true }).count()) >= 1, 'the job is not named');
      expect((await page.locator('#serial').textContent()) === 'VP0001', 'no serial number');
      await statusStarts(page, 'Printing', 60);
      await page.getByText(/Printing for .* · Time left 59 min \d\d s, ends at \d\d:\d\d/).waitFor();
      await statusStarts(page, 'Paused');
      const finished = await statusStarts(page, 'Print finished', 60);
      expect(finished.includes('Ready'), `the printer's state is not beside the end: ${finished}`);
      await page.getByText('Print finished: part.gcode').waitFor();
      await sleep(2500);
      expect((await statusText(page)).startsWith('Print finished'), 'the end did not stay');
    },
  },

  // A notification instead of the banner where the browser allows one.
  notification: {
    printer: ['--states', 'PrintFinished'],
    async run({ s, browser, work }) {
      const { page } = await openPage(browser, { permissions: ['notifications'] });
      await page.addInitScript(() => {
        window.shown = [];
        window.Notification = class {
          static permission = 'granted';
          static requestPermission() { return Promise.resolve('granted'); }
          constructor(title, options) { window.shown.push(options.body); }
        };
      });
      await paired(page, s);
      await chooseFile(page, makeJob(path.join(work, 'cube.gcode'), 20000));
      await page.getByRole('button', { name: 'Upload and print' }).click();
      await statusStarts(page, 'Print finished');
      await until('the notification', () => page.evaluate(() => window.shown.includes('Print finished: cube.gcode')));
      expect(await page.locator('#banner').isHidden(), 'a banner as well as the notification');
    },
  },

  print_stopped: {
    printer: ['--states', 'NotPrintFinished,PrintStop'],
    async run({ s, browser, work }) {
      const { page } = await openPage(browser);
      await paired(page, s);
      await chooseFile(page, makeJob(path.join(work, 'part.gcode'), 20000));
      await page.getByRole('button', { name: 'Upload and print' }).click();
      const stopped = await statusStarts(page, 'Print stopped');
      expect(stopped.includes('Ready'), stopped);
    },
  },

  no_printer: {
    printer: ['--no-printer'],
    async run({ s, browser, work }) {
      const { page } = await openPage(browser);
      await page.goto(`${s.url}#key=${s.key}`);
      await statusStarts(page, 'No printer');
      await chooseFile(page, makeJob(path.join(work, 'part.gcode'), 5000));
      const print = page.getByRole('button', { name: 'Upload and print' });
      expect(await print.isDisabled(), 'Upload and print is not disabled');
      await page.getByText('No printer is connected.').first().waitFor();
      await page.getByRole('button', { name: 'Upload', exact: true }).click();
      await jobRow(page, 'part.gcode').waitFor();
      expect(await jobRow(page, 'part.gcode').getByRole('button', { name: 'Print' }).isDisabled(), 'Print is not disabled');
    },
  },

  held: {
    printer: ['--states', 'NotPrintFinished'],
    also: true,
    async run({ s, browser }) {
      const { page } = await openPage(browser);
      await page.goto(`${s.url}#key=${s.key}`);
      const held = await statusStarts(page, 'In use by another program');
      expect(held.includes('usbprint-send'), `the holder is not named: ${held}`);
    },
  },

  // The printer declines: the status gives usbprint-send's words, as the API does.
  error: {
    printer: ['--answer', 'no'],
    async run({ s, browser, work }) {
      const { page } = await openPage(browser);
      await paired(page, s);
      await chooseFile(page, makeJob(path.join(work, 'part.gcode'), 5000));
      await page.getByRole('button', { name: 'Upload and print' }).click();
      const said = await statusStarts(page, 'Error: ');
      const job = await s.api('GET', '/api/job');
      expect(job.error && said.startsWith(`Error: ${job.error}`), `"${said}" against the API's "${job.error}"`);
    },
  },

  upload_and_print: {
    printer: ['--states', 'NotPrintFinished,PrintFinished'],
    async run({ s, browser, work }) {
      const { page } = await openPage(browser);
      await paired(page, s);
      const job = makeJob(path.join(work, 'my part.gcode'), 3 * 1048575 + 17);
      await chooseFile(page, job);
      // A slow link for the upload's own progress to be seen on its way: 1 MB/s.
      const link = await page.context().newCDPSession(page);
      await link.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 1000000 });
      await page.getByRole('button', { name: 'Upload and print' }).click();
      const bar = page.getByRole('progressbar', { name: /Uploading my part.gcode/ });
      await until('the upload on its way', async () => {
        const now = Number(await bar.getAttribute('aria-valuenow', { timeout: 5000 }).catch(() => 0));
        return now > 0 && now < 100;
      });
      await link.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
      await statusStarts(page, 'Print finished', 60);
      await jobRow(page, 'my part.gcode').waitFor();
      await receivedEquals(s, job);
    },
  },

  drop_and_print: {
    printer: ['--states', 'NotPrintFinished,PrintFinished'],
    async run({ s, browser, work }) {
      const { page } = await openPage(browser);
      await paired(page, s);
      const job = makeJob(path.join(work, 'dropped.gcode'), 300000);
      await dropFile(page, job);
      await page.getByRole('button', { name: 'Upload and print' }).click();
      await statusStarts(page, 'Print finished', 60);
      await receivedEquals(s, job);
    },
  },

  upload_then_print: {
    printer: ['--states', 'NotPrintFinished,PrintFinished'],
    async run({ s, browser, work }) {
      const { page } = await openPage(browser);
      await paired(page, s);
      const older = makeJob(path.join(work, 'older.gcode'), 1000);
      await chooseFile(page, older);
      await page.getByRole('button', { name: 'Upload', exact: true }).click();
      await jobRow(page, 'older.gcode').waitFor();
      await sleep(1100);
      const job = makeJob(path.join(work, 'stored.gcode'), 200000, ';TIME:125');
      await chooseFile(page, job);
      await page.getByRole('button', { name: 'Upload', exact: true }).click();
      const row = jobRow(page, 'stored.gcode');
      await row.waitFor();
      expect((await statusText(page)).startsWith('Ready'), 'an upload alone started a print');
      const names = await page.getByRole('list', { name: 'Jobs' }).locator('.name').allTextContents();
      expect(names.join() === 'stored.gcode,older.gcode', `not newest first: ${names}`);
      expect(/200 kB · .* · estimate 2 min 05 s/.test(await row.textContent()), `no size, date or estimate: ${await row.textContent()}`);
      expect(!s.inTrace(/ CLAIM( |$)/), 'the printer was claimed by an upload alone');
      const [download] = await Promise.all([page.waitForEvent('download'), row.getByRole('link', { name: 'Download' }).click()]);
      expect(download.suggestedFilename() === 'stored.gcode', download.suggestedFilename());
      const saved = path.join(work, 'downloaded');
      await download.saveAs(saved);
      expect(fs.readFileSync(saved).equals(fs.readFileSync(job)), 'the download differs from the job');
      await row.getByRole('button', { name: 'Print' }).click();
      await statusStarts(page, ['Sending to the printer', 'Printing', 'Print finished']);
      await statusStarts(page, 'Print finished', 60);
      await receivedEquals(s, job);
    },
  },

  // Delete asks first: Cancel leaves the job, confirming removes it from the list and the disk.
  delete: {
    printer: ['--states', 'NotPrintFinished'],
    async run({ s, browser, work }) {
      const { page } = await openPage(browser);
      await paired(page, s);
      await chooseFile(page, makeJob(path.join(work, 'gone.gcode'), 5000));
      await page.getByRole('button', { name: 'Upload', exact: true }).click();
      const row = jobRow(page, 'gone.gcode');
      await row.waitFor();
      const stored = path.join(s.jobs, 'gone.gcode');
      await row.getByRole('button', { name: 'Delete' }).click();
      const dialog = page.getByRole('dialog');
      await dialog.waitFor();
      expect((await dialog.textContent()).includes('gone.gcode'), 'the dialog does not name the job');
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.waitFor({ state: 'hidden' });
      await sleep(500);
      expect(fs.existsSync(stored) && (await row.count()) === 1, 'Cancel deleted the job');
      await row.getByRole('button', { name: 'Delete' }).press('Enter');
      await dialog.getByRole('button', { name: 'Delete' }).click();
      await row.waitFor({ state: 'detached' });
      expect(!fs.existsSync(stored), 'the job is still on disk');
    },
  },

  // Stop sending asks first; confirmed, the printer gets a start of the job and no more.
  stop_sending: {
    printer: ['--urb-delay', '20', '--states', 'NotPrintFinished'],
    async run({ s, browser, work }) {
      const { page } = await openPage(browser);
      await paired(page, s);
      const job = makeJob(path.join(work, 'long.gcode'), 6 * 1048575);
      await chooseFile(page, job);
      await page.getByRole('button', { name: 'Upload and print' }).click();
      await statusStarts(page, 'Sending to the printer');
      const row = jobRow(page, 'long.gcode');
      expect(await row.getByRole('button', { name: 'Delete' }).isDisabled(), 'the job being sent can be deleted');
      await row.getByText('Being sent to the printer.').waitFor();
      await until('the first bytes at the printer', () => s.inTrace(/ DATA /));
      await page.getByRole('button', { name: 'Stop sending' }).click();
      const dialog = page.getByRole('dialog');
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await sleep(300);
      expect((await statusText(page)).startsWith('Sending to the printer'), 'Cancel stopped the upload');
      await page.getByRole('button', { name: 'Stop sending' }).click();
      await dialog.getByRole('button', { name: 'Stop sending' }).click();
      await statusStarts(page, 'Print stopped');
      await until("the printer's close", () => s.inTrace(/ CLOSE$/m));
      await stopServer(s);
      const got = fs.readFileSync(s.received);
      const want = fs.readFileSync(job);
      expect(got.length < want.length && got.equals(want.subarray(0, got.length)),
        `${got.length} bytes received: not a start of the ${want.length}`);
    },
  },

  // The server's refusals in its own words: a job of another type (415), and the job being sent
  // uploaded again (409).
  refusals: {
    printer: ['--urb-delay', '20', '--states', 'NotPrintFinished'],
    refusalsExpected: true,
    async run({ s, browser, work }) {
      const { page } = await openPage(browser);
      await paired(page, s);
      const note = page.locator('#uploadNote');
      await chooseFile(page, makeJob(path.join(work, 'notes.txt'), 100));
      await page.getByRole('button', { name: 'Upload', exact: true }).click();
      await page.getByText(/Refused: Could not upload the file "notes.txt", invalid type/).waitFor();
      const job = makeJob(path.join(work, 'long.gcode'), 6 * 1048575);
      await chooseFile(page, job);
      await page.getByRole('button', { name: 'Upload and print' }).click();
      await statusStarts(page, 'Sending to the printer');
      await page.getByRole('button', { name: 'Upload', exact: true }).click();
      await page.getByText('Refused: long.gcode is being sent to the printer right now; try again once it has arrived').waitFor();
      expect(!/\b409\b|\b415\b/.test(await note.textContent()), 'a bare status code');
    },
  },

  // Killed and started again: "Disconnected" in an alert, then the state again by itself.
  restart: {
    printer: ['--states', 'NotPrintFinished'],
    refusalsExpected: true,
    async run({ s, browser }) {
      const { page } = await openPage(browser);
      await paired(page, s);
      await s.stop('SIGKILL');
      const alert = page.getByRole('alert').filter({ hasText: 'Disconnected' });
      await alert.waitFor();
      await sleep(1500);
      await s.start();
      await alert.waitFor({ state: 'hidden', timeout: 20000 });
      await statusStarts(page, 'Ready');
      const before = await page.evaluate(() => performance.getEntriesByName('usbprint-first-state').length);
      expect(before >= 2, 'the state was not taken up again from the server');
    },
  },

  // A phone: no sideways scrolling, and every target at least 44 px, with long names listed, in
  // either language.
  phone: {
    printer: ['--states', 'NotPrintFinished'],
    async run({ s, browser, work }) {
      const { page } = await openPage(browser, { viewport: { width: 360, height: 640 }, hasTouch: true });
      await paired(page, s);
      for (const name of ['a-very-long-job-name-without-any-space-at-all-from-the-slicer.gcode', 'cube.gcode']) {
        await chooseFile(page, makeJob(path.join(work, name), 5000));
        await page.getByRole('button', { name: 'Upload', exact: true }).click();
        await jobRow(page, name).waitFor();
      }
      for (const [scheme, other] of [['light', '日本語'], ['dark', 'English']]) {
        await page.emulateMedia({ colorScheme: scheme });
        await page.getByRole('button', { name: other }).click();
        const width = await page.evaluate(() => document.documentElement.scrollWidth);
        expect(width <= 360, `${scheme}: the page is ${width} px wide`);
        const small = await page.evaluate(() =>
          [...document.querySelectorAll('button, a, input, [tabindex]')]
            .filter((e) => e.offsetParent !== null)
            .map((e) => ({ text: e.textContent.trim() || e.id, box: e.getBoundingClientRect() }))
            .filter(({ box }) => box.height < 44 || box.width < 44)
            .map(({ text, box }) => `${text} ${box.width}x${box.height}`));
        expect(small.length === 0, `targets under 44 px: ${small.join(', ')}`);
      }
    },
  },

  dark: {
    printer: ['--states', 'NotPrintFinished'],
    async run({ s, browser }) {
      const { page } = await openPage(browser, { colorScheme: 'dark' });
      await paired(page, s);
      const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      const [r, g, b] = background.match(/\d+/g).map(Number);
      expect(0.2126 * r + 0.7152 * g + 0.0722 * b < 60, `not dark: ${background}`);
    },
  },

  // Japanese from the browser's preference, the window's words, and the switch to English kept.
  japanese: {
    printer: ['--states', 'NotPrintFinished,PrintFinished'],
    async run({ s, browser, work }) {
      const { page } = await openPage(browser, { locale: 'ja-JP' });
      await page.goto(`${s.url}#key=${s.key}`);
      await statusStarts(page, '準備完了');
      expect((await page.evaluate(() => document.documentElement.lang)) === 'ja', 'lang is not ja');
      await page.getByLabel('ジョブファイル').setInputFiles(makeJob(path.join(work, 'part.gcode'), 5000));
      await page.getByRole('button', { name: 'アップロードして印刷' }).click();
      await statusStarts(page, '印刷完了', 60);
      await page.getByRole('button', { name: 'English' }).click();
      await statusStarts(page, 'Print finished');
      await page.reload();
      await statusStarts(page, 'Print finished');
      await page.getByRole('button', { name: '日本語' }).waitFor();
    },
  },

  // axe-core finds no serious or critical violation, in either theme or language, with a job
  // listed, during an upload to the printer, and on the key form.
  axe: {
    printer: ['--urb-delay', '20', '--states', 'NotPrintFinished'],
    async run({ s, browser, work }) {
      for (const colorScheme of ['light', 'dark']) {
        for (const locale of ['en-US', 'ja-JP']) {
          const { page, context } = await openPage(browser, { colorScheme, locale });
          await page.goto(s.url);
          await page.locator('#key').waitFor();
          await axeClean(page, `${colorScheme} ${locale} form`);
          await page.goto(`${s.url}#key=${s.key}`);
          await page.locator('#jobs').waitFor();
          await page.locator('#file').setInputFiles(makeJob(path.join(work, `${locale}.gcode`), 5000));
          await page.locator('#uploadOnly').click();
          await page.locator('.job').first().waitFor();
          await axeClean(page, `${colorScheme} ${locale}`);
          await context.close();
        }
      }
      const { page } = await openPage(browser);
      await paired(page, s);
      await chooseFile(page, makeJob(path.join(work, 'long.gcode'), 6 * 1048575));
      await page.getByRole('button', { name: 'Upload and print' }).click();
      await statusStarts(page, 'Sending to the printer');
      await axeClean(page, 'sending');
      await page.getByRole('button', { name: 'Stop sending' }).click();
      await axeClean(page, 'dialog');
      await page.keyboard.press('Escape');
    },
  },

  // The slicer's picture, where the file entry has one: fetched with the key, shown from a
  // blob URL. The entry is the server's answer with the field added, as a server with pictures
  // gives it.
  thumbnail: {
    printer: ['--states', 'NotPrintFinished'],
    async run({ s, browser, work }) {
      const { page, record } = await openPage(browser);
      const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
      await page.route('**/api/files', async (route) => {
        const answer = await route.fetch();
        const body = await answer.json();
        for (const file of body.files) {
          file.thumbnail = `plugin/thumbnails/${encodeURIComponent(file.name)}.png?20240101`;
          file.thumbnail_src = 'usbprint';
        }
        await route.fulfill({ response: answer, json: body });
      });
      await page.route('**/plugin/thumbnails/**', (route) => route.fulfill({ status: 200, contentType: 'image/png', body: png }));
      await paired(page, s);
      await chooseFile(page, makeJob(path.join(work, 'pic.gcode'), 5000));
      await page.getByRole('button', { name: 'Upload', exact: true }).click();
      const image = jobRow(page, 'pic.gcode').locator('img');
      await image.waitFor();
      expect((await image.getAttribute('src')).startsWith('blob:'), 'not from a blob URL');
      const asked = record.requests.filter((r) => r.url.includes('/plugin/thumbnails/'));
      expect(asked.length >= 1 && asked.every((r) => r.headers['x-api-key'] === s.key), 'the picture was fetched without the key');
      expect(asked.every((r) => new URL(r.url).pathname === '/plugin/thumbnails/pic.gcode.png'), asked.map((r) => r.url).join());
    },
  },

  // The whole page by keyboard: the key form, the file, Upload, and Delete with its dialog.
  keyboard: {
    printer: ['--states', 'NotPrintFinished'],
    async run({ s, browser, work }) {
      const { page } = await openPage(browser);
      await page.goto(s.url);
      await page.getByLabel('API key').focus();
      await page.keyboard.type(s.key);
      await page.keyboard.press('Tab');
      await page.keyboard.press('Enter');
      await statusStarts(page, 'Ready');
      await chooseFile(page, makeJob(path.join(work, 'keys.gcode'), 5000));
      await page.getByLabel('Job file').focus();
      await page.keyboard.press('Tab');
      await page.keyboard.press('Enter');
      const row = jobRow(page, 'keys.gcode');
      await row.waitFor();
      await row.getByRole('button', { name: 'Delete' }).focus();
      await page.keyboard.press('Enter');
      await page.keyboard.press('Escape');
      await page.getByRole('dialog').waitFor({ state: 'hidden' });
      expect((await row.count()) === 1, 'Escape deleted the job');
      await row.getByRole('button', { name: 'Delete' }).focus();
      await page.keyboard.press('Enter');
      await page.keyboard.press('Tab');
      await page.keyboard.press('Enter');
      await row.waitFor({ state: 'detached' });
    },
  },

  // An app asks while the page is open: the dialog with its name and address, focus inside,
  // Allow gives the app a key that works; the app's key sees no "Connected apps"; Revoke asks
  // first, Cancel keeps the key, Revoke ends it within 2 s.
  app_allow: {
    printer: ['--states', 'NotPrintFinished'],
    async run({ s, browser }) {
      const { page, record } = await openPage(browser);
      await paired(page, s);
      await until('the push channel', () => record.sockets.length === 1);
      await page.getByText('No app has a key of its own.').waitFor();
      const cura = new appClient(s, 'Cura');
      await cura.ask();
      const dialog = asks(page, 'Cura');
      await dialog.getByText('127.0.0.1').waitFor();
      expect(await dialog.evaluate((d) => d.contains(document.activeElement)), 'the focus is not in the dialog');
      expect(!(await page.content()).includes(cura.token), "the page shows the app's token");
      await axeClean(page, 'the request dialog');
      expect(cura.status === 202, `the app's poll before the answer: ${cura.status}`);
      await dialog.getByRole('button', { name: 'Allow' }).click();
      await dialog.waitFor({ state: 'hidden' });
      await cura.answered(200);
      const version = () => call(s, 'GET', '/api/version', { key: cura.key });
      expect((await version()).status === 200, "the app's key does not work");
      const row = page.getByRole('list', { name: 'Connected apps' }).getByRole('listitem').filter({ hasText: 'Cura' });
      await row.getByText('allowed').waitFor();

      // The app's own key: the printer, and nothing of the other apps, without a word about it.
      const app = await openPage(browser);
      await app.page.goto(`${s.url}#key=${cura.key}`);
      await statusStarts(app.page, 'Ready');
      // Live from the push channel, which tells only a session it has let in.
      await app.page.waitForFunction(() => performance.getEntriesByName('usbprint-live').length > 0);
      await sleep(500);
      expect(!(await app.page.getByRole('heading', { name: 'Connected apps' }).isVisible()), 'an app sees the apps');
      const alerts = await app.page.getByRole('alert').allTextContents();
      expect(!(await app.page.getByRole('alert').isVisible()), `an alert for the app key: ${alerts.join()}`);
      const refused = app.record.responses.filter((r) => r.status() >= 400).map((r) => `${r.status()} ${new URL(r.url()).pathname}`);
      expect(refused.join() === '403 /plugin/usbprint/appkeys', `refused for the app key: ${refused.join()}`);
      app.record.errors = app.record.errors.filter((text) => !/status of 403/.test(text));
      await app.context.close();

      const confirm = page.getByRole('dialog');
      await row.getByRole('button', { name: 'Revoke' }).click();
      await confirm.getByRole('button', { name: 'Cancel' }).click();
      await sleep(300);
      expect((await row.count()) === 1 && (await version()).status === 200, 'Cancel revoked the key');
      await row.getByRole('button', { name: 'Revoke' }).click();
      await confirm.getByRole('button', { name: 'Revoke' }).click();
      await row.waitFor({ state: 'detached' });
      await until('the revoked key to be refused', async () => (await version()).status === 403, 2);
    },
  },

  // Requests waiting when the page loads are asked in turn, on a phone in the dark theme. Escape
  // decides nothing; the desktop's answer (the decide route) closes the page's dialog; a reload
  // asks the one left again, and Deny reaches its app. A request whose app stops asking goes
  // from the page as it expires.
  app_requests: {
    printer: ['--states', 'NotPrintFinished'],
    async run({ s, browser }) {
      const slicer = new appClient(s, 'Slicer <b>5</b>', '127.0.0.2');
      const phone = new appClient(s, 'Phone app', '127.0.0.3');
      await slicer.ask();
      await phone.ask();
      const { page } = await openPage(browser, { viewport: { width: 360, height: 640 }, colorScheme: 'dark', hasTouch: true });
      await paired(page, s);
      const first = asks(page, 'Slicer <b>5</b>');
      await first.getByText('127.0.0.2').waitFor();
      const small = await first.evaluate((d) => [...d.querySelectorAll('button')]
        .map((b) => b.getBoundingClientRect()).filter((box) => box.height < 44 || box.width < 44 || box.right > 360).length);
      expect(small === 0, `${small} of the dialog's buttons under 44 px or off the screen`);
      await page.keyboard.press('Escape');
      const second = asks(page, 'Phone app');
      await second.getByText('127.0.0.3').waitFor();
      await sleep(2500);
      expect(slicer.status === 202, `Escape decided: the app's poll answers ${slicer.status}`);

      const list = await call(s, 'GET', '/plugin/usbprint/appkeys', { key: s.key });
      const waiting = list.body.pending.find((request) => request.app === 'Phone app');
      const decided = await call(s, 'POST', '/plugin/usbprint/appkeys/decide', { key: s.key, body: { id: waiting.id, allow: true } });
      expect(decided.status === 204, `the desktop's answer: ${decided.status}`);
      await second.waitFor({ state: 'hidden' });
      await phone.answered(200);
      expect(!(await first.isVisible()), 'the request closed with Escape is asked again at once');

      await page.reload();
      await first.getByRole('button', { name: 'Deny' }).click();
      await slicer.answered(404);
      await first.waitFor({ state: 'hidden' });
      await page.getByRole('list', { name: 'Connected apps' }).getByRole('listitem').filter({ hasText: 'Phone app' }).waitFor();

      const hub = new appClient(s, 'Hub', '127.0.0.4');
      await hub.ask();
      const third = asks(page, 'Hub');
      await third.waitFor();
      hub.quit = true;
      await third.waitFor({ state: 'hidden', timeout: 20000 });
      const left = await call(s, 'GET', '/plugin/usbprint/appkeys', { key: s.key });
      expect(left.body.pending.length === 0, `still waiting: ${JSON.stringify(left.body.pending)}`);
    },
  },

  // A request under a name that has a key says that allowing replaces it, and is asked after
  // the others, whichever came first, as the list and the push channel order them.
  app_replaces: {
    printer: ['--states', 'NotPrintFinished'],
    async run({ s, browser }) {
      const first = new appClient(s, 'Phone', '127.0.0.2');
      await first.ask();
      const list = await call(s, 'GET', '/plugin/usbprint/appkeys', { key: s.key });
      await call(s, 'POST', '/plugin/usbprint/appkeys/decide', { key: s.key, body: { id: list.body.pending[0].id, allow: true } });
      await first.answered(200);
      const replacing = new appClient(s, 'Phone', '127.0.0.3');
      const other = new appClient(s, 'Tablet', '127.0.0.4');
      await replacing.ask();
      await other.ask();
      const { page } = await openPage(browser, { viewport: { width: 360, height: 640 }, colorScheme: 'dark', hasTouch: true });
      await paired(page, s);
      const tablet = asks(page, 'Tablet');
      await tablet.waitFor();
      expect(!(await tablet.getByText('already has a key').isVisible()), 'a new app is said to replace a key');
      await tablet.getByRole('button', { name: 'Deny' }).click();
      const phone = asks(page, 'Phone');
      await phone.getByText('Phone already has a key: allowing replaces it').waitFor();
      // One that arrives while the page is open goes before the replacing one too: Escape
      // leaves the replacing one, and the newcomer is asked first.
      await phone.getByRole('button', { name: 'Deny' }).click();
      await replacing.answered(404);
      const again = new appClient(s, 'Phone', '127.0.0.5');
      const late = new appClient(s, 'Laptop', '127.0.0.6');
      await again.ask();
      await asks(page, 'Phone').waitFor();
      await page.keyboard.press('Escape');
      await late.ask();
      const shown = await call(s, 'GET', '/plugin/usbprint/appkeys', { key: s.key });
      expect(shown.body.pending.map((r) => `${r.app}:${r.replaces}`).join() === 'Laptop:false,Phone:true',
        `the list's order: ${JSON.stringify(shown.body.pending)}`);
      await asks(page, 'Laptop').waitFor();
    },
  },

  // The page's weight, and that it goes live from the push channel at all. How soon is a figure
  // of bench/page-figures.sh: a duration here would measure the machine.
  first_paint: {
    printer: ['--states', 'NotPrintFinished'],
    async run({ s, browser }) {
      const { page, record } = await openPage(browser);
      await page.goto(`${s.url}#key=${s.key}`);
      await statusStarts(page, 'Ready');
      await page.waitForFunction(() => performance.getEntriesByName('usbprint-live').length > 0);
      const live = await page.evaluate(() => performance.getEntriesByName('usbprint-live')[0].startTime);
      const first = await page.evaluate(() => performance.getEntriesByName('usbprint-first-state')[0].startTime);
      let bytes = 0;
      for (const response of record.responses) {
        const route = new URL(response.url()).pathname;
        if (route === '/' || route.startsWith('/page/')) {
          bytes += (await response.body()).length;
        }
      }
      console.log(`page: ${bytes} bytes; first state ${first.toFixed(0)} ms, live from the push channel ${live.toFixed(0)} ms after navigation`);
      expect(bytes <= 100 * 1024, `the page is ${bytes} bytes`);
    },
  },
};

async function main() {
  const { name, row, code } = chosenCase(cases);
  if (!row) {
    return code;
  }
  const { chromium } = require('playwright-core');
  axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
  const work = caseFolder('usbprint-page.');
  const printer = [...row.printer];
  let other;
  if (row.also) {
    other = makeJob(path.join(work, 'other.gcode'), 5000);
    printer.push('--also', `${process.env.USBPRINT_SEND} ${other}`);
  }
  const s = new server(work, printer);
  const browser = await chromium.launch({ executablePath: chromiumPath, args: ['--disable-gpu'] });
  let failed = false;
  try {
    await s.start();
    if (row.also) {
      await until("the other program's poll", () => s.inTrace(/ POLL 1 /));
    }
    await row.run({ s, browser, work });
  } catch (error) {
    failed = true;
    console.error(`FAIL ${name}: ${error.message}`);
  }
  // No console error in any case; where the case provokes a refusal or a lost server, the
  // browser's own line for that answer is expected.
  const expected = row.refusalsExpected
    ? /Failed to load resource: the server responded with a status of (403|409|415)|WebSocket connection to .* failed|net::ERR_CONNECTION_REFUSED|ERR_CONNECTION_RESET|ERR_EMPTY_RESPONSE/
    : null;
  const errors = records.flatMap((r) => r.errors).filter((text) => !(expected && expected.test(text)));
  if (errors.length > 0) {
    failed = true;
    console.error(`FAIL ${name}: console errors: ${errors.join(' | ')}`);
    const lost = records.flatMap((r) => r.failed);
    if (lost.length > 0) {
      console.error(`requests that failed: ${lost.join(' | ')}`);
    }
  }
  await browser.close();
  if (row.also) {
    for (const pid of children(s.printer.pid)) {
      if (fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('usbprint-send')) {
        process.kill(pid, 'SIGTERM');
      }
    }
  }
  try {
    await s.stop();
  } catch (error) {
    failed = true;
    console.error(`FAIL ${name}: ${error.message}`);
  }
  if (process.env.KEEP_E2E === '1') {
    console.error(`kept ${work}`);
  } else {
    fs.rmSync(work, { recursive: true, force: true });
  }
  return failed ? 1 : 0;
}

process.exitCode = await main();
