// SPDX-License-Identifier: GPL-3.0-or-later
// Drawing what the API says: the status line, the times, the bars and the list of jobs. It
// decides nothing itself; whether an action can be taken comes with the state.

export const byId = (id) => document.getElementById(id);

export function show(element, shown) {
  element.hidden = !shown;
}

export function formatBytes(words, bytes) {
  let value = bytes;
  let unit = 0;
  while (value >= 1000 && unit < words.bytes.length - 1) {
    value /= 1000;
    unit += 1;
  }
  const digits = unit === 0 || value >= 100 ? 0 : 1;
  return `${value.toFixed(digits)} ${words.bytes[unit]}`;
}

export function formatDuration(words, seconds) {
  const whole = Math.max(0, Math.round(seconds));
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = whole % 60;
  if (h > 0) {
    return `${h} ${words.hours} ${String(m).padStart(2, '0')} ${words.minutes}`;
  }
  if (m > 0) {
    return `${m} ${words.minutes} ${String(s).padStart(2, '0')} ${words.seconds}`;
  }
  return `${s} ${words.seconds}`;
}

function formatClock(language, epochSeconds) {
  return new Date(epochSeconds * 1000).toLocaleTimeString(language, {
    hour: '2-digit',
    minute: '2-digit',
  });
}

// The words for the state: an end stays first until the next job begins, with the printer's
// state beside it.
export function statusText(words, own) {
  const now = own.state === 'held' && own.holder ? `${words.held} (${own.holder})` : words[own.state];
  const idle = ['ready', 'noPrinter', 'held'].includes(own.state);
  if (idle && own.error) {
    return `${words.error}${own.error} · ${now}`;
  }
  if (idle && (own.lastEnd === 'finished' || own.lastEnd === 'stopped')) {
    return `${words[own.lastEnd]} · ${now}`;
  }
  return now;
}

export function whyWords(words, why) {
  return (
    {
      busy: words.whyBusy,
      noPrinter: words.whyNoPrinter,
      held: words.whyHeld,
      idle: words.whyStopIdle,
      printing: words.whyStopPrinting,
    }[why] || ''
  );
}

export function setBar(bar, percent) {
  const value = Math.max(0, Math.min(100, Math.floor(percent)));
  bar.setAttribute('aria-valuenow', String(value));
  bar.firstElementChild.style.width = `${value}%`;
  return value;
}

export function drawPrinter(words, language, current) {
  const own = current.usbprint;
  // Rewritten only when it changes, so that a screen reader hears each change once.
  const said = statusText(words, own);
  if (byId('status').textContent !== said) {
    byId('status').textContent = said;
  }
  const file = current.job && current.job.file ? current.job.file.name : null;
  byId('jobName').textContent = file || '–';
  byId('serial').textContent = own.serial || '–';

  show(byId('sending'), Boolean(own.upload));
  if (own.upload) {
    const percent = own.upload.size > 0 ? (own.upload.sent * 100) / own.upload.size : 0;
    const value = setBar(byId('sendBar'), percent);
    const parts = [words.sent(value)];
    if (own.upload.bytesPerSecond !== null) {
      parts.push(words.rate(formatBytes(words, own.upload.bytesPerSecond)));
      parts.push(words.timeLeft(formatDuration(words, own.upload.secondsLeft)));
    }
    byId('sendBarLabel').textContent = parts.join(' · ');
  }

  show(byId('printTimes'), Boolean(own.print));
  if (own.print) {
    const parts = [words.since(formatDuration(words, own.print.seconds))];
    if (own.print.pastEstimate) {
      parts.push(words.pastEstimate);
    } else if (own.print.secondsLeft !== null && own.print.endsAt !== null) {
      parts.push(
        words.printLeft(
          formatDuration(words, own.print.secondsLeft),
          formatClock(language, own.print.endsAt),
        ),
      );
    }
    byId('printTimes').textContent = parts.join(' · ');
  }

  const stop = own.actions.cancel;
  show(byId('stop'), own.state === 'sending');
  byId('stop').disabled = !stop.allowed;
  show(byId('stopWhy'), own.state === 'sending' && !stop.allowed);
  byId('stopWhy').textContent = stop.allowed ? '' : whyWords(words, stop.why);
}

// One row per stored job, newest first; handlers act on the row's file.
export function drawJobs(words, language, files, own, handlers) {
  const list = byId('jobList');
  list.replaceChildren();
  const sorted = [...files].sort((a, b) => (b.date || 0) - (a.date || 0));
  show(byId('noJobs'), sorted.length === 0);
  const print = own ? own.actions.print : { allowed: false, why: null };
  const remove = own ? own.actions.delete : { allowed: true, notFor: null };
  show(byId('printWhy'), !print.allowed && sorted.length > 0);
  byId('printWhy').textContent = print.allowed ? '' : whyWords(words, print.why);
  for (const file of sorted) {
    const row = document.createElement('li');
    row.className = 'job';
    const nameId = `job-${list.children.length}`;

    const picture = document.createElement('div');
    picture.className = 'thumb';
    if (file.thumbnail) {
      handlers.thumbnail(file, picture);
    }
    row.append(picture);

    const info = document.createElement('div');
    info.className = 'info';
    const name = document.createElement('span');
    name.className = 'name';
    name.id = nameId;
    name.textContent = file.display || file.name;
    const meta = document.createElement('span');
    meta.className = 'detail';
    const parts = [formatBytes(words, file.size)];
    if (file.date) {
      parts.push(new Date(file.date * 1000).toLocaleString(language, { dateStyle: 'short', timeStyle: 'short' }));
    }
    const estimate = file.gcodeAnalysis && file.gcodeAnalysis.estimatedPrintTime;
    if (typeof estimate === 'number') {
      parts.push(words.estimate(formatDuration(words, estimate)));
    }
    meta.textContent = parts.join(' · ');
    info.append(name, meta);
    row.append(info);

    const actions = document.createElement('div');
    actions.className = 'actions';
    const printButton = document.createElement('button');
    printButton.type = 'button';
    printButton.textContent = words.print;
    printButton.setAttribute('aria-describedby', print.allowed ? nameId : `${nameId} printWhy`);
    printButton.disabled = !print.allowed;
    printButton.addEventListener('click', () => handlers.print(file));

    const download = document.createElement('a');
    download.className = 'button';
    download.textContent = words.download;
    download.href = `/downloads/files/local/${encodeURIComponent(file.name)}`;
    download.setAttribute('aria-describedby', nameId);
    download.addEventListener('click', (event) => {
      event.preventDefault();
      handlers.download(file);
    });

    const deleteButton = document.createElement('button');
    deleteButton.type = 'button';
    deleteButton.className = 'danger';
    deleteButton.textContent = words.delete;
    deleteButton.setAttribute('aria-describedby', nameId);
    const busy = !remove.allowed || remove.notFor === file.name;
    deleteButton.disabled = busy;
    deleteButton.addEventListener('click', () => handlers.remove(file));

    actions.append(printButton, download, deleteButton);
    row.append(actions);
    if (busy) {
      const why = document.createElement('p');
      why.className = 'why';
      why.id = `${nameId}-why`;
      why.textContent = whyWords(words, remove.why) || words.whyDeleteSending;
      deleteButton.setAttribute('aria-describedby', `${nameId} ${why.id}`);
      row.append(why);
    }
    list.append(row);
  }
}

function formatDate(language, iso) {
  return new Date(iso).toLocaleString(language, { dateStyle: 'short', timeStyle: 'short' });
}

// One row per app with a key of its own; handlers.revoke acts on the row's app.
export function drawApps(words, language, apps, handlers) {
  const list = byId('appList');
  list.replaceChildren();
  show(byId('noApps'), apps.length === 0);
  for (const app of apps) {
    const row = document.createElement('li');
    row.className = 'app';
    const nameId = `app-${list.children.length}`;

    const info = document.createElement('div');
    info.className = 'info';
    const name = document.createElement('span');
    name.className = 'name';
    name.id = nameId;
    name.textContent = app.app;
    const meta = document.createElement('span');
    meta.className = 'detail';
    const parts = [];
    if (app.allowed) {
      parts.push(words.appAllowed(formatDate(language, app.allowed)));
    }
    parts.push(app.lastUsed ? words.appUsed(formatDate(language, app.lastUsed)) : words.appNeverUsed);
    meta.textContent = parts.join(' · ');
    info.append(name, meta);

    const revoke = document.createElement('button');
    revoke.type = 'button';
    revoke.className = 'danger';
    revoke.textContent = words.revoke;
    revoke.setAttribute('aria-describedby', nameId);
    revoke.addEventListener('click', () => handlers.revoke(app));

    row.append(info, revoke);
    list.append(row);
  }
}
