// SPDX-License-Identifier: GPL-3.0-or-later
// The page's one way to the server: every request carries the key in X-Api-Key, never in the
// URL, and no cookie is ever used. The push channel logs in with a passive session.

const storedKey = 'usbprint.key';

export function loadKey() {
  return localStorage.getItem(storedKey) || '';
}

export function saveKey(key) {
  localStorage.setItem(storedKey, key);
}

export function forgetKey() {
  localStorage.removeItem(storedKey);
}

// The key from the address's fragment (#key=KEY), which the browser never sends; the fragment
// then leaves the address bar and the history.
export function takeKeyFromAddress() {
  if (!location.hash) {
    return '';
  }
  const key = new URLSearchParams(location.hash.slice(1)).get('key') || '';
  history.replaceState(null, '', location.pathname + location.search);
  return key;
}

// An answer the server refused, with its own words when it gave them.
export class refusal extends Error {
  constructor(status, text) {
    super(text);
    this.status = status;
  }
}

function errorText(status, body) {
  try {
    const parsed = JSON.parse(body);
    if (parsed && typeof parsed.error === 'string') {
      return parsed.error;
    }
  } catch {
    // Not JSON: the page words the status itself.
  }
  return '';
}

export class host {
  constructor(key) {
    this.key = key;
  }

  async request(method, path, body) {
    const headers = { 'X-Api-Key': this.key };
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
    }
    const answer = await fetch(path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      credentials: 'omit',
      cache: 'no-store',
    });
    const text = await answer.text();
    if (!answer.ok) {
      throw new refusal(answer.status, errorText(answer.status, text));
    }
    return text ? JSON.parse(text) : null;
  }

  // A file behind the key, as a blob.
  async blob(path) {
    const answer = await fetch(path, { headers: { 'X-Api-Key': this.key }, credentials: 'omit' });
    if (!answer.ok) {
      throw new refusal(answer.status, errorText(answer.status, await answer.text()));
    }
    return answer.blob();
  }

  // The upload, with its own progress: fetch tells nothing of a request body's progress.
  upload(file, print, onProgress) {
    return new Promise((resolve, reject) => {
      const form = new FormData();
      form.append('file', file, file.name);
      if (print) {
        form.append('print', 'true');
      }
      const xhr = new XMLHttpRequest();
      xhr.open('POST', '/api/files/local');
      xhr.setRequestHeader('X-Api-Key', this.key);
      xhr.withCredentials = false;
      xhr.upload.addEventListener('progress', (event) => {
        if (event.lengthComputable) {
          onProgress(event.loaded, event.total);
        }
      });
      xhr.addEventListener('load', () => {
        if (xhr.status >= 200 && xhr.status < 300) {
          resolve(JSON.parse(xhr.responseText));
        } else {
          reject(new refusal(xhr.status, errorText(xhr.status, xhr.responseText)));
        }
      });
      xhr.addEventListener('error', () => reject(new refusal(0, '')));
      xhr.send(form);
    });
  }

  // The push channel: a passive login for a session, then that session as the socket's auth.
  // Returns the socket; its messages go to onMessage as parsed JSON.
  async openPush(onMessage, onClose) {
    const login = await this.request('POST', '/api/login', { passive: true });
    const address = new URL('/sockjs/websocket', location.href);
    address.protocol = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const socket = new WebSocket(address.href);
    socket.addEventListener('message', (event) => {
      let message;
      try {
        message = JSON.parse(event.data);
      } catch {
        return;
      }
      if (message.connected) {
        socket.send(JSON.stringify({ auth: `${login.name}:${login.session}` }));
      }
      onMessage(message);
    });
    socket.addEventListener('close', onClose);
    return socket;
  }
}
