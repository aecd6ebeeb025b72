// SPDX-License-Identifier: GPL-3.0-or-later
// The page's screenshots for the README, at phone and desktop sizes, light and dark, while a
// job prints with the slicer's estimate and three jobs are stored (docs/make-page-screenshots.sh).
//   node shots.mjs OUT-FOLDER
import { createRequire } from 'node:module';
import fs from 'node:fs';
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
      await page.screenshot({ path: file, fullPage: size === 'phone' });
      console.log(file);
      await context.close();
    }
  }
} finally {
  await browser.close();
  await s.stop().catch(() => {});
  fs.rmSync(work, { recursive: true, force: true });
}
