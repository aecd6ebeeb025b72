// SPDX-License-Identifier: GPL-3.0-or-later
// usbprint-serve on the virtual printer in a throwaway home, for the page's cases and its
// screenshots. USBPRINT_SERVE and VIRTUAL_PRINTER name the binaries.

import { spawn } from 'node:child_process';
import { randomFillSync } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

function fail(text) {
  throw new Error(text);
}

// A job of random bytes behind a slicer's header line, so that a lost or moved chunk shows.
export function makeJob(file, size, firstLine = ';FLAVOR:Marlin') {
  const head = Buffer.from(`${firstLine}\n`);
  const body = randomFillSync(Buffer.alloc(Math.max(size - head.length, 0)));
  fs.writeFileSync(file, Buffer.concat([head, body]));
  return file;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

export function children(pid) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) {
      continue;
    }
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[1]) === pid) {
        found.push(Number(entry));
      }
    } catch {
      // Gone meanwhile.
    }
  }
  return found;
}

export async function until(what, probe, seconds = 30) {
  const end = Date.now() + seconds * 1000;
  for (;;) {
    const value = await probe();
    if (value) {
      return value;
    }
    if (Date.now() > end) {
      fail(`timed out waiting for ${what}`);
    }
    await sleep(100);
  }
}

// usbprint-serve on a virtual printer with printerOptions, in the case's throwaway home.
// The case that argv names in a table of cases, for a runner's main: the row, or the exit code
// when there is none to run (0 after --list).
export function chosenCase(cases) {
  const name = process.argv[2];
  if (name === '--list') {
    console.log(Object.keys(cases).join('\n'));
    return { code: 0 };
  }
  const row = cases[name];
  if (!row) {
    console.error(`no case ${name}; --list names them`);
    return { code: 2 };
  }
  for (const variable of ['USBPRINT_SERVE', 'VIRTUAL_PRINTER']) {
    if (!process.env[variable]) {
      console.error(`${variable} must name an executable`);
      return { code: 2 };
    }
  }
  return { name, row };
}

// A case's own folder under the temporary one: home, cwd and runtime, for the server.
export function caseFolder(prefix) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  for (const folder of ['home', 'cwd', 'runtime']) {
    fs.mkdirSync(path.join(work, folder), { mode: 0o700 });
  }
  return work;
}

export class server {
  constructor(work, printerOptions) {
    this.work = work;
    this.printerOptions = printerOptions;
    this.port = 0;
    this.key = '';
    this.runs = 0;
  }

  async start() {
    this.port = this.port || (await freePort());
    this.runs += 1;
    const prefix = this.runs === 1 ? '' : `run${this.runs}-`;
    this.trace = path.join(this.work, `${prefix}trace`);
    this.received = path.join(this.work, `${prefix}received`);
    this.stderr = path.join(this.work, `${prefix}stderr`);
    const err = fs.openSync(this.stderr, 'w');
    this.printer = spawn(
      process.env.VIRTUAL_PRINTER,
      ['--trace', this.trace, '--received', this.received, '--announcement',
        path.join(this.work, `${prefix}announcement`), ...this.printerOptions, '--',
        process.env.USBPRINT_SERVE, '--port', String(this.port)],
      {
        cwd: path.join(this.work, 'cwd'),
        env: {
          ...process.env,
          HOME: path.join(this.work, 'home'),
          XDG_RUNTIME_DIR: path.join(this.work, 'runtime'),
          LC_ALL: 'C.UTF-8',
          DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/session',
          DBUS_SYSTEM_BUS_ADDRESS: 'unix:path=/nonexistent/system',
        },
        stdio: ['ignore', 'ignore', err],
      },
    );
    fs.closeSync(err);
    this.exited = new Promise((resolve) => this.printer.on('exit', resolve));
    await until('the server to listen', () => fs.readFileSync(this.stderr, 'utf8').includes('listening on'));
    this.key = fs.readFileSync(path.join(this.work, 'home/.config/usbprint/api-key'), 'utf8').trim();
    this.jobs = path.join(this.work, 'home/.local/share/usbprint/jobs');
  }

  get url() {
    return `http://127.0.0.1:${this.port}/`;
  }

  servePid() {
    return children(this.printer.pid)[0];
  }

  inTrace(pattern) {
    try {
      return pattern.test(fs.readFileSync(this.trace, 'utf8'));
    } catch {
      return false;
    }
  }

  async stop(signal = 'SIGTERM') {
    if (!this.printer || this.printer.exitCode !== null) {
      return;
    }
    const pid = this.servePid();
    if (pid) {
      process.kill(pid, signal);
    } else {
      this.printer.kill('SIGTERM');
    }
    const code = await Promise.race([this.exited, sleep(20000, 'none', { ref: false })]);
    if (code === 'none') {
      this.printer.kill('SIGKILL');
      fail('the server did not end');
    }
    // Asked to stop, it ends cleanly (and, built with the sanitizers, with no report).
    if (signal === 'SIGTERM' && code !== 0) {
      fail(`the server ended with ${code}: ${fs.readFileSync(this.stderr, 'utf8').slice(-2000)}`);
    }
  }

  async api(method, route) {
    const answer = await fetch(new URL(route, this.url), { method, headers: { 'X-Api-Key': this.key } });
    return answer.json();
  }
}

