// SPDX-License-Identifier: GPL-3.0-or-later
// The page's screenshots for the README, at phone and desktop sizes, light and dark, while a
// job prints with the slicer's estimate, three jobs are stored and Cura has a key of its own; and
// a phone app's request on a phone (docs/make-page-screenshots.sh).
//   node shots.mjs OUT-FOLDER
import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { makeJob, server, until } from './serve.mjs';

const require = createRequire(import.meta.url);
const { chromium } = require('playwright-core');
const out = path.resolve(process.argv[2]);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'usbprint-page-shots.'));
for (const folder of ['home', 'cwd', 'runtime']) {
  fs.mkdirSync(path.join(work, folder), { mode: 0o700 });
}
const s = new server(work, ['--states', 'NotPrintFinished']);
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium' });
try {
  await s.start();
  const jobs = [
    ['bracket-v2.gcode', 180000, ';TIME:2400'],
    ['phone-stand_0.2mm_PLA.gcode', 950000, ';TIME:7380'],
    ['cable-clip.gcode', 60000, ';TIME:840'],
  ];
  const setup = await (await browser.newContext()).newPage();
  await setup.goto(`${s.url}#key=${s.key}`);
  for (const [name, size, estimate] of jobs) {
    await setup.locator('#file').setInputFiles(makeJob(path.join(work, name), size, estimate));
    await setup.locator(jobs.at(-1)[0] === name ? '#uploadPrint' : '#uploadOnly').click();
    await setup.locator('.job .name', { hasText: name }).waitFor();
    // A second apart, so that the list shows them newest first.
    await sleep(1100);
  }
  // Cura asks, is allowed as the desktop would, and comes for its key.
  const main = { 'X-Api-Key': s.key, 'Content-Type': 'application/json' };
  const asked = await (await fetch(new URL('/plugin/appkeys/request', s.url),
    { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ app: 'Cura' }) })).json();
  const list = await (await fetch(new URL('/plugin/usbprint/appkeys', s.url), { headers: main })).json();
  await fetch(new URL('/plugin/usbprint/appkeys/decide', s.url),
    { method: 'POST', headers: main, body: JSON.stringify({ id: list.pending[0].id, allow: true }) });
  await fetch(new URL(`/plugin/appkeys/request/${asked.app_token}`, s.url));
  await until('the print', async () => (await setup.locator('#status').textContent()).startsWith('Printing'));
  fs.mkdirSync(out, { recursive: true });
  const sizes = { phone: { width: 360, height: 640 }, desktop: { width: 1280, height: 800 } };
  for (const [size, viewport] of Object.entries(sizes)) {
    for (const colorScheme of ['light', 'dark']) {
      const context = await browser.newContext({ viewport, colorScheme, deviceScaleFactor: size === 'phone' ? 2 : 1 });
      const page = await context.newPage();
      await page.goto(s.url);
      await page.evaluate((key) => localStorage.setItem('usbprint.key', key), s.key);
      await page.reload();
      await page.getByText(/Time left/).waitFor();
      await page.locator('.job').nth(2).waitFor();
      const file = path.join(out, `page-${size}-${colorScheme}.png`);
      await page.screenshot({ path: file, fullPage: true });
      console.log(file);
      await context.close();
    }
  }
  // A phone app's request, asked on a phone; from an address of its own, as the server takes
  // one request per address at a time.
  await new Promise((resolve, reject) => {
    const ask = http.request({ host: '127.0.0.1', port: s.port, path: '/plugin/appkeys/request', method: 'POST',
      localAddress: '127.0.0.2', headers: { 'Content-Type': 'application/json' } }, (answer) => {
      answer.resume();
      answer.on('end', resolve);
    });
    ask.on('error', reject);
    ask.end(JSON.stringify({ app: 'Printer app on a phone' }));
  });
  const context = await browser.newContext({ viewport: sizes.phone, deviceScaleFactor: 2 });
  const page = await context.newPage();
  await page.goto(`${s.url}#key=${s.key}`);
  await page.getByRole('dialog', { name: /asks to use this printer/ }).waitFor();
  const file = path.join(out, 'page-phone-ask.png');
  await page.screenshot({ path: file });
  console.log(file);
  await context.close();
} finally {
  await browser.close();
  await s.stop().catch(() => {});
  fs.rmSync(work, { recursive: true, force: true });
}
