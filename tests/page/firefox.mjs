// SPDX-License-Identifier: GPL-3.0-or-later
// The page in Debian's Firefox ESR, headless over WebDriver BiDi (puppeteer-core), against the
// real usbprint-serve on the virtual printer: a few cases that show the page works there too.
// What a case checks is what a user or the printer sees: the page's words, every request the
// browser made, and the bytes the printer received.
//   node firefox.mjs CASE     run one case of the table below
//   node firefox.mjs --list   print the case names
// USBPRINT_SERVE and VIRTUAL_PRINTER name the binaries; FIREFOX the browser
// (/usr/bin/firefox-esr). KEEP_E2E=1 keeps the work folder.

import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';

import { caseFolder, chosenCase, makeJob, server, until } from './serve.mjs';

const require = createRequire(import.meta.url);
const firefoxPath = process.env.FIREFOX || '/usr/bin/firefox-esr';
const timeout = 30000;
// What the page itself sees of its policy's refusals, written where the console record finds it.
const violationMark = 'usbprint-test: policy violation';
// Every page's record, for the console errors and policy refusals at the end of the case.
const records = [];
// Every page, closed before a case stops the server on purpose: a page left open would take the
// stop for a lost server and log its retries as errors.
const pages = [];

function fail(text) {
  throw new Error(text);
}

function expect(condition, text) {
  if (!condition) {
    fail(text);
  }
}

// The case's page, recording every request it made, every console error and every refusal of
// the page's content policy.
async function openPage(browser, viewport = { width: 1280, height: 900 }) {
  const page = await browser.newPage();
  pages.push(page);
  page.setDefaultTimeout(timeout);
  await page.setViewport(viewport);
  const record = { requests: [], errors: [], violations: [] };
  records.push(record);
  page.on('request', (request) => {
    const headers = Object.fromEntries(Object.entries(request.headers()).map(([k, v]) => [k.toLowerCase(), v]));
    record.requests.push({ url: request.url(), method: request.method(), headers });
  });
  // Firefox tells a refusal of the policy as a page error of its own.
  const note = (text) => {
    const refused = text.startsWith(violationMark) || text.includes('Content-Security-Policy');
    (refused ? record.violations : record.errors).push(text);
  };
  page.on('console', (message) => {
    if (message.type() === 'error') {
      note(message.text());
    }
  });
  page.on('pageerror', (error) => note(String(error)));
  await page.evaluateOnNewDocument((mark) => {
    document.addEventListener('securitypolicyviolation', (event) => {
      console.error(`${mark}: ${event.violatedDirective} ${event.blockedURI}`);
    });
  }, violationMark);
  return { page, record };
}

const statusText = (page) => page.$eval('#status', (e) => e.textContent.trim()).catch(() => '');

async function statusStarts(page, word, seconds = 30) {
  let seen = '';
  await until(`the status to begin with "${word}"`, async () => {
    seen = await statusText(page);
    return seen.startsWith(word);
  }, seconds).catch(() => fail(`the status did not begin with "${word}": it says "${seen}"`));
}

async function paired(page, s) {
  await page.goto(`${s.url}#key=${s.key}`);
  await statusStarts(page, 'Ready');
}

// A click on the enabled button a user reads as name.
async function press(page, name) {
  const button = await page.waitForFunction(
    (wanted) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === wanted && !b.disabled && b.offsetParent),
    { timeout },
    name,
  );
  await button.click();
}

async function chooseFile(page, file) {
  const field = await page.$('#file');
  await field.uploadFile(file);
}

async function jobListed(page, name) {
  await page.waitForFunction(
    (wanted) => [...document.querySelectorAll('#jobList li')].some((row) => row.textContent.includes(wanted)),
    { timeout },
    name,
  );
}

async function receivedEquals(s, file) {
  await Promise.all(pages.splice(0).map((page) => page.close()));
  await s.stop();
  const got = fs.existsSync(s.received) ? fs.readFileSync(s.received) : Buffer.alloc(0);
  const want = fs.readFileSync(file);
  expect(got.equals(want), `the printer received ${got.length} bytes that differ from the ${want.length} of the job`);
}

// Relative luminance of a computed CSS colour, 0 to 255.
function luminance(css) {
  const [r, g, b] = css.match(/[\d.]+/g).map(Number);
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

// The table. Each row: the printer's options, Firefox's own preferences where the case needs
// them, and what the case does with the server s, the browser and its work folder.
const cases = {
  // The key from the fragment: the fragment gone, never in a URL, in every API request's header;
  // then a job another client sends shows up only through the push channel, as the page reads
  // the state once and never polls.
  pairing: {
    printer: ['--states', 'NotPrintFinished,PrintFinished'],
    async run({ s, browser, work }) {
      const { page, record } = await openPage(browser);
      await paired(page, s);
      expect(!page.url().includes('#') && !page.url().includes(s.key), `the address keeps the key: ${page.url()}`);
      await page.waitForFunction(() => performance.getEntriesByName('usbprint-live').length > 0, { timeout });

      const job = makeJob(path.join(work, 'from an app.gcode'), 200000);
      const form = new FormData();
      form.append('file', new Blob([fs.readFileSync(job)]), path.basename(job));
      form.append('print', 'true');
      const sent = await fetch(new URL('/api/files/local', s.url), { method: 'POST', headers: { 'X-Api-Key': s.key }, body: form });
      expect(sent.status === 201, `the other client's upload: ${sent.status}`);
      await statusStarts(page, 'Print finished', 60);
      const reads = record.requests.filter((r) => new URL(r.url).pathname === '/api/job');
      expect(reads.length === 1, `the page read /api/job ${reads.length} times instead of once`);

      for (const request of record.requests) {
        // The browser names the first load with its fragment, which never leaves the browser.
        const sentUrl = new URL(request.url);
        sentUrl.hash = '';
        expect(!sentUrl.href.includes(s.key), `a request URL holds the key: ${sentUrl.href}`);
        const route = sentUrl.pathname;
        if (route.startsWith('/api/')) {
          expect(request.headers['x-api-key'] === s.key, `no key header on ${request.method} ${request.url}`);
        }
      }

      // Both watches, the page's event and the browser's console, see what the page's policy
      // refuses (the address is never reached).
      await page.evaluate(() => {
        const image = document.createElement('img');
        image.src = 'http://127.0.0.2:9/refused.png';
        document.body.append(image);
      });
      await until('the refused image reported twice', () => record.violations.some((v) => v.startsWith(violationMark)) &&
        record.violations.some((v) => v.includes('Content-Security-Policy')), 10);
      record.violations.length = 0;
      await receivedEquals(s, job);
    },
  },

  // The file field and "Upload and print": the printer gets exactly the file.
  upload_and_print: {
    printer: ['--states', 'NotPrintFinished,PrintFinished'],
    async run({ s, browser, work }) {
      const { page } = await openPage(browser);
      await paired(page, s);
      const job = makeJob(path.join(work, 'my part.gcode'), 3 * 1048575 + 17);
      await chooseFile(page, job);
      await press(page, 'Upload and print');
      await statusStarts(page, 'Print finished', 60);
      await jobListed(page, 'my part.gcode');
      await receivedEquals(s, job);
    },
  },

  // A phone: no sideways scrolling with a long job name, in either language.
  phone: {
    printer: ['--states', 'NotPrintFinished'],
    async run({ s, browser, work }) {
      const { page } = await openPage(browser, { width: 360, height: 640 });
      await paired(page, s);
      const name = 'a-very-long-job-name-without-any-space-at-all-from-the-slicer.gcode';
      await chooseFile(page, makeJob(path.join(work, name), 5000));
      await press(page, 'Upload');
      await jobListed(page, name);
      for (const language of ['日本語', 'English']) {
        await press(page, language);
        const [wide, seen, window] = await page.evaluate(() =>
          [document.documentElement.scrollWidth, document.documentElement.clientWidth, innerWidth]);
        expect(window === 360, `the window is ${window} px wide`);
        expect(wide <= seen, `after ${language}: the page is ${wide} px wide in ${seen} px`);
      }
    },
  },

  // The dark scheme asked for through Firefox's own content preference.
  dark: {
    printer: ['--states', 'NotPrintFinished'],
    prefs: { 'layout.css.prefers-color-scheme.content-override': 0 },
    async run({ s, browser }) {
      const { page } = await openPage(browser);
      await paired(page, s);
      const [background, text] = await page.evaluate(() => {
        const style = getComputedStyle(document.body);
        return [style.backgroundColor, style.color];
      });
      expect(luminance(background) < 60, `not dark: ${background}`);
      expect(luminance(text) > 150, `the text is not light on the dark: ${text}`);
    },
  },
};

async function main() {
  const { name, row, code } = chosenCase(cases);
  if (!row) {
    return code;
  }
  const { default: puppeteer } = await import(require.resolve('puppeteer-core'));
  const work = caseFolder('usbprint-firefox.');
  const s = new server(work, row.printer);
  const browser = await puppeteer.launch({
    browser: 'firefox',
    executablePath: firefoxPath,
    headless: true,
    extraPrefsFirefox: row.prefs || {},
    // Firefox's profile and caches in the case's folder, not the user's.
    env: { ...process.env, HOME: path.join(work, 'home'), TMPDIR: work },
  });
  let failed = false;
  try {
    await s.start();
    await row.run({ s, browser, work });
  } catch (error) {
    failed = true;
    console.error(`FAIL ${name}: ${error.message}`);
  }
  for (const kind of ['errors', 'violations']) {
    const seen = records.flatMap((r) => r[kind]);
    if (seen.length > 0) {
      failed = true;
      console.error(`FAIL ${name}: console ${kind}: ${seen.join(' | ')}`);
    }
  }
  await browser.close();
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
