// SPDX-License-Identifier: GPL-3.0-or-later
// The page's wiring: access with the key, the live state from the push channel, and the actions,
// each asked of the API, which answers whether it may be done.

import { forgetKey, host, loadKey, refusal, saveKey, takeKeyFromAddress } from './host.js';
import { chooseLanguage, preferredLanguage, wordsFor } from './words.js';
import { byId, drawApps, drawJobs, drawPrinter, formatBytes, setBar, show, whyWords } from './view.js';

const retryDelays = [500, 1000, 2000, 4000, 8000];

let language = preferredLanguage();
let words = wordsFor(language);
let api = null;
let socket = null;
let retries = 0;
let retryTimer = 0;
let current = null;
let files = [];
let jobsDrawnFor = '';
let chosen = null;
let uploading = false;
let liveSeen = false;
const thumbnails = new Map();
// The apps' requests for a key, as the server lists them; the one the dialog asks about; those
// closed with Escape, not asked again until another request comes or the page loads again.
let appsShown = false;
let apps = [];
let pending = [];
let asking = null;
const dismissed = new Set();
let appsAsked = 0;

function applyLanguage() {
  document.documentElement.lang = language;
  for (const element of document.querySelectorAll('[data-word]')) {
    element.textContent = words[element.dataset.word];
  }
  const other = byId('language');
  other.textContent = words.other;
  other.lang = words.otherLang;
  document.title = `${words.title} – usbprint-serve`;
  redraw();
  drawApps(words, language, apps, appHandlers);
  if (asking) {
    wordAsk();
  }
}

function refusalText(error) {
  if (error instanceof refusal && error.status === 0) {
    return words.unreachable;
  }
  if (error instanceof refusal) {
    return error.message || words.statusWords[error.status] || words.failed;
  }
  return words.unreachable;
}

function showSignedIn(signedIn) {
  show(byId('access'), !signedIn);
  for (const id of ['printer', 'upload', 'jobs', 'footer']) {
    show(byId(id), signedIn);
  }
  show(byId('apps'), signedIn && appsShown);
}

function askForKey(problem) {
  stopLive();
  api = null;
  current = null;
  appsShown = false;
  pending = [];
  askNext();
  showSignedIn(false);
  show(byId('disconnected'), false);
  show(byId('keyProblem'), Boolean(problem));
  byId('keyProblem').textContent = problem || '';
  byId('key').value = '';
  byId('key').focus();
}

function setDisconnected(disconnected) {
  show(byId('disconnected'), disconnected);
  byId('disconnected').textContent = disconnected ? words.disconnected : '';
}

function stopLive() {
  clearTimeout(retryTimer);
  retryTimer = 0;
  if (socket) {
    const closing = socket;
    socket = null;
    closing.close();
  }
}

function scheduleRetry() {
  if (retryTimer || !api) {
    return;
  }
  setDisconnected(true);
  const delay = retryDelays[Math.min(retries, retryDelays.length - 1)];
  retries += 1;
  retryTimer = setTimeout(() => {
    retryTimer = 0;
    goLive();
  }, delay);
}

function redraw() {
  if (!current) {
    drawUploadButtons();
    return;
  }
  drawPrinter(words, language, current);
  drawUploadButtons();
  const own = current.usbprint;
  // Whether the user is told elsewhere; the server never says where.
  const told = own.told || {};
  byId('told').textContent = words.told(Boolean(told.notifications), Boolean(told.mqtt));
  const signature = JSON.stringify([language, own.actions, files]);
  if (signature !== jobsDrawnFor) {
    jobsDrawnFor = signature;
    drawJobs(words, language, files, own, rowHandlers);
  }
}

function drawUploadButtons() {
  const print = current ? current.usbprint.actions.print : { allowed: false, why: null };
  byId('uploadOnly').disabled = !chosen || uploading;
  byId('uploadPrint').disabled = !chosen || uploading || !print.allowed;
  let why = '';
  if (!chosen) {
    why = words.whyNoFile;
  } else if (!print.allowed) {
    why = whyWords(words, print.why);
  }
  byId('uploadWhy').textContent = why;
  show(byId('uploadWhy'), Boolean(why) && !uploading);
}

function takeState(state) {
  current = state;
  redraw();
}

async function refreshFiles() {
  if (!api) {
    return;
  }
  try {
    const answer = await api.request('GET', '/api/files');
    files = answer.files || [];
    jobsDrawnFor = '';
    redraw();
  } catch (error) {
    byId('jobsNote').textContent = refusalText(error);
  }
}

function ended(kind, payload) {
  const word = kind === 'failed' ? `${words.error}${payload.error || ''}` : words[kind];
  const text = words.ended(word, payload.name || '');
  if ('Notification' in window && window.isSecureContext && Notification.permission === 'granted') {
    new Notification('usbprint', { body: text, icon: '/page/usbprint.svg' });
    return;
  }
  byId('bannerText').textContent = text;
  show(byId('banner'), true);
}

function onPush(message) {
  if (message.current && message.current.usbprint) {
    takeState(message.current);
    if (!liveSeen) {
      liveSeen = true;
      performance.mark('usbprint-live');
    }
  }
  if (message.event) {
    const { type, payload } = message.event;
    if (type === 'PrintDone') {
      ended('finished', payload);
    } else if (type === 'PrintFailed') {
      ended(payload.reason === 'cancelled' ? 'stopped' : 'failed', payload);
    }
    if (['Upload', 'PrintStarted', 'PrintDone', 'PrintFailed'].includes(type)) {
      refreshFiles();
    }
    if (type === 'AppKeyRequested' && appsShown) {
      dismissed.clear();
      if (!pending.some((request) => request.id === payload.id)) {
        // As the list orders them: a request that replaces a key after the others.
        pending.push(payload);
        pending = [...pending.filter((request) => !request.replaces), ...pending.filter((request) => request.replaces)];
      }
      askNext();
    } else if (type === 'AppKeyDecided') {
      pending = pending.filter((request) => request.id !== payload.id);
      askNext();
      refreshApps();
    }
  }
}

// The state now, the jobs, and the push channel; a refused key asks for another, anything else
// is a lost server, tried again with a growing delay.
async function goLive() {
  const using = api;
  try {
    const job = await using.request('GET', '/api/job');
    if (using !== api) {
      return;
    }
    takeState(job);
    performance.mark('usbprint-first-state');
    showSignedIn(true);
    await refreshFiles();
    await refreshApps();
    const opened = await using.openPush(onPush, () => {
      if (socket === opened) {
        socket = null;
        scheduleRetry();
      }
    });
    if (using !== api) {
      opened.close();
      return;
    }
    socket = opened;
    retries = 0;
    setDisconnected(false);
  } catch (error) {
    if (using !== api) {
      return;
    }
    if (error instanceof refusal && error.status === 403) {
      forgetKey();
      askForKey(words.wrongKey);
      return;
    }
    scheduleRetry();
  }
}

function start(key) {
  stopLive();
  api = new host(key);
  retries = 0;
  byId('keyProblem').hidden = true;
  goLive();
}

// The apps with a key and the requests waiting. An app's own key may not see them (403): then
// the section stays hidden and nothing is asked.
async function refreshApps() {
  if (!api) {
    return;
  }
  // Only the latest list counts: an earlier one may still hold a request answered since.
  const using = api;
  const asked = ++appsAsked;
  try {
    const answer = await using.request('GET', '/plugin/usbprint/appkeys');
    if (using !== api || asked !== appsAsked) {
      return;
    }
    appsShown = true;
    apps = answer.apps || [];
    pending = answer.pending || [];
    byId('appsNote').textContent = '';
  } catch (error) {
    if (using !== api || asked !== appsAsked) {
      return;
    }
    if (error instanceof refusal && error.status === 403) {
      appsShown = false;
      apps = [];
      pending = [];
    } else {
      byId('appsNote').textContent = refusalText(error);
    }
  }
  drawApps(words, language, apps, appHandlers);
  show(byId('apps'), appsShown && !byId('printer').hidden);
  askNext();
}

function wordAsk() {
  byId('askText').textContent = words.asks(asking.app);
  byId('askAddress').textContent = words.askedFrom(asking.address);
  byId('askReplaces').textContent = asking.replaces ? words.replaces(asking.app) : '';
  show(byId('askReplaces'), Boolean(asking.replaces));
}

// One request asked at a time; the dialog goes once its request is answered anywhere.
function askNext() {
  const dialog = byId('ask');
  if (asking && pending.some((request) => request.id === asking.id)) {
    return;
  }
  asking = null;
  if (dialog.open) {
    dialog.close();
  }
  const next = api ? pending.find((request) => !dismissed.has(request.id)) : undefined;
  if (!next) {
    return;
  }
  asking = next;
  wordAsk();
  show(byId('askNote'), false);
  byId('askAllow').disabled = false;
  byId('askDeny').disabled = false;
  dialog.showModal();
  byId('askDeny').focus();
}

async function decide(allow) {
  const request = asking;
  if (!request) {
    return;
  }
  byId('askAllow').disabled = true;
  byId('askDeny').disabled = true;
  try {
    await api.request('POST', '/plugin/usbprint/appkeys/decide', { id: request.id, allow });
  } catch (error) {
    // Answered elsewhere or expired meanwhile: the list says what is left.
    if (!(error instanceof refusal && error.status === 404) && asking === request) {
      byId('askNote').textContent = words.refused(refusalText(error));
      show(byId('askNote'), true);
      byId('askAllow').disabled = false;
      byId('askDeny').disabled = false;
      return;
    }
  }
  pending = pending.filter((waiting) => waiting.id !== request.id);
  askNext();
  refreshApps();
}

const appHandlers = {
  async revoke(app) {
    byId('appsNote').textContent = '';
    if (!(await confirmAction(words.askRevoke(app.app), words.revoke))) {
      return;
    }
    try {
      await api.request('POST', '/plugin/usbprint/appkeys/revoke', { app: app.app });
    } catch (error) {
      byId('appsNote').textContent = words.refused(refusalText(error));
    }
    refreshApps();
  },
};

// A dialog that names the action on its confirming button; true when confirmed.
function confirmAction(question, action) {
  const dialog = byId('confirm');
  byId('confirmText').textContent = question;
  byId('confirmYes').textContent = action;
  return new Promise((resolve) => {
    const done = (answer) => {
      byId('confirmYes').removeEventListener('click', yes);
      byId('confirmCancel').removeEventListener('click', no);
      dialog.removeEventListener('close', no);
      dialog.close();
      resolve(answer);
    };
    const yes = () => done(true);
    const no = () => done(false);
    byId('confirmYes').addEventListener('click', yes);
    byId('confirmCancel').addEventListener('click', no);
    dialog.addEventListener('close', no);
    dialog.showModal();
    byId('confirmCancel').focus();
  });
}

function askNotifications() {
  if ('Notification' in window && window.isSecureContext && Notification.permission === 'default') {
    Notification.requestPermission().catch(() => {});
  }
}

async function sendJob(print) {
  if (!chosen || !api) {
    return;
  }
  askNotifications();
  const file = chosen;
  uploading = true;
  byId('uploadNote').textContent = '';
  show(byId('uploading'), true);
  const progress = (loaded, total) => {
    const value = setBar(byId('uploadBar'), total > 0 ? (loaded * 100) / total : 0);
    byId('uploadBarLabel').textContent = `${words.uploadingFile(file.name, value)} · ${formatBytes(words, loaded)}`;
  };
  progress(0, file.size);
  drawUploadButtons();
  try {
    const answer = await api.upload(file, print, progress);
    const name = answer.files && answer.files.local ? answer.files.local.name : file.name;
    byId('uploadNote').textContent = print ? words.storedPrinting(name) : words.stored(name);
  } catch (error) {
    byId('uploadNote').textContent = words.refused(refusalText(error));
  }
  uploading = false;
  show(byId('uploading'), false);
  drawUploadButtons();
  refreshFiles();
}

const rowHandlers = {
  async print(file) {
    askNotifications();
    byId('jobsNote').textContent = '';
    try {
      await api.request('POST', `/api/files/local/${encodeURIComponent(file.name)}`, {
        command: 'select',
        print: true,
      });
    } catch (error) {
      byId('jobsNote').textContent = words.refused(refusalText(error));
    }
  },
  async remove(file) {
    byId('jobsNote').textContent = '';
    if (!(await confirmAction(words.askDelete(file.name), words.delete))) {
      return;
    }
    try {
      await api.request('DELETE', `/api/files/local/${encodeURIComponent(file.name)}`);
    } catch (error) {
      byId('jobsNote').textContent = words.refused(refusalText(error));
    }
    refreshFiles();
  },
  async download(file) {
    try {
      const blob = await api.blob(`/downloads/files/local/${encodeURIComponent(file.name)}`);
      const link = document.createElement('a');
      link.href = URL.createObjectURL(blob);
      link.download = file.name;
      document.body.append(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(link.href), 60000);
    } catch (error) {
      byId('jobsNote').textContent = words.refused(refusalText(error));
    }
  },
  // The slicer's picture, fetched with the key and shown from a blob URL; kept per address.
  async thumbnail(file, into) {
    const address = new URL(file.thumbnail, `${location.origin}/`);
    const path = address.pathname + address.search;
    try {
      let url = thumbnails.get(path);
      if (!url) {
        url = URL.createObjectURL(await api.blob(path));
        thumbnails.set(path, url);
      }
      const image = document.createElement('img');
      image.src = url;
      image.alt = '';
      into.append(image);
    } catch {
      // No picture: the row stands without one.
    }
  },
};

function pick(file) {
  chosen = file || null;
  byId('uploadNote').textContent = '';
  drawUploadButtons();
}

function wire() {
  byId('language').addEventListener('click', () => {
    language = words.otherLang;
    chooseLanguage(language);
    words = wordsFor(language);
    jobsDrawnFor = '';
    applyLanguage();
  });
  byId('keyForm').addEventListener('submit', (event) => {
    event.preventDefault();
    const key = byId('key').value.trim();
    if (key) {
      saveKey(key);
      start(key);
    }
  });
  byId('forget').addEventListener('click', () => {
    forgetKey();
    askForKey('');
  });
  byId('askAllow').addEventListener('click', () => decide(true));
  byId('askDeny').addEventListener('click', () => decide(false));
  // Escape decides nothing: the request stays waiting, and the next one is asked.
  byId('ask').addEventListener('cancel', () => {
    if (asking) {
      dismissed.add(asking.id);
      asking = null;
    }
  });
  byId('ask').addEventListener('close', () => {
    if (!asking) {
      askNext();
    }
  });
  byId('bannerClose').addEventListener('click', () => show(byId('banner'), false));
  byId('file').addEventListener('change', () => pick(byId('file').files[0]));
  byId('uploadOnly').addEventListener('click', () => sendJob(false));
  byId('uploadPrint').addEventListener('click', () => sendJob(true));
  byId('stop').addEventListener('click', async () => {
    const name = current && current.job.file.name ? current.job.file.name : '';
    if (!(await confirmAction(words.askStop(name), words.stopSending))) {
      return;
    }
    try {
      await api.request('POST', '/api/job', { command: 'cancel' });
    } catch (error) {
      byId('stopWhy').textContent = words.refused(refusalText(error));
      show(byId('stopWhy'), true);
    }
  });

  // A file dropped anywhere on the page is the one picked.
  const zone = byId('dropZone');
  const carriesFiles = (event) => event.dataTransfer && [...event.dataTransfer.types].includes('Files');
  document.addEventListener('dragover', (event) => {
    if (carriesFiles(event) && api) {
      event.preventDefault();
      show(zone, true);
    }
  });
  // Leaving the window has no element to go to.
  document.addEventListener('dragleave', (event) => {
    if (!event.relatedTarget) {
      show(zone, false);
    }
  });
  document.addEventListener('drop', (event) => {
    show(zone, false);
    if (!carriesFiles(event) || !api) {
      return;
    }
    event.preventDefault();
    const dropped = event.dataTransfer.files;
    if (dropped.length > 0) {
      byId('file').files = dropped;
      pick(dropped[0]);
    }
  });
}

// A pairing address opened where the page already is changes only the fragment.
function takePairing() {
  const fromAddress = takeKeyFromAddress();
  if (fromAddress) {
    saveKey(fromAddress);
    start(fromAddress);
  }
  return fromAddress;
}

wire();
applyLanguage();
window.addEventListener('hashchange', takePairing);
if (!takePairing()) {
  const key = loadKey();
  if (key) {
    start(key);
  } else {
    askForKey('');
  }
}
