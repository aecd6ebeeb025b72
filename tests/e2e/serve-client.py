#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
# What curl cannot do against usbprint-serve, on 127.0.0.1 only:
#   serve-client.py cut PORT KEY FILE FRACTION     send that fraction of an upload's body, hang up
#   serve-client.py stall PORT KEY FILE SECONDS    send half, then nothing; print the status or
#                                                  "closed" when the server drops the connection
#   serve-client.py two PORT KEY FILE1 FILE2       two uploads at once; print both statuses
#   serve-client.py huge PORT KEY                  announce a body of 5 GiB; print the status
#   serve-client.py raw PORT KEY HOST              GET /api/version with that Host; print the status
#   serve-client.py pooled PORT KEY FILE SECONDS   on one connection a GET, SECONDS idle, then an
#                                                  upload of FILE; print both statuses and "same"
#                                                  when no new connection was made
#   serve-client.py bound PORT KEY N FILE          N connections: all but two idle after a GET
#                                                  each, oldest first, then one with half an
#                                                  upload's body and one with half its headers;
#                                                  then one more GET. Print
#                                                  its status, the idle ones the server closed
#                                                  (1 the oldest) and the statuses of the two
#                                                  half requests, completed
#   serve-client.py ws PORT AUTH SECONDS [THROTTLE [UNTIL]]
#                                                  open the push channel, send AUTH unless it is -,
#                                                  print each message as a JSON line and "closed
#                                                  AFTER-SECONDS" when the server closes; stop after
#                                                  SECONDS or once an event of type UNTIL came
#   serve-client.py ws-watch PORT AUTH N SECONDS  N sockets of the push channel with AUTH, each
#                                                  read for SECONDS; print the messages of each
#                                                  kind received over all: "current C event E"
#   serve-client.py ws-churn PORT AUTH N          open a socket, auth, read its first message and
#                                                  close it, N times; print how many went so
#   serve-client.py ws-origin PORT ORIGIN          open the push channel with that Origin; print
#                                                  the answer's status, or "closed"
#   serve-client.py ws-crowd PORT AUTH N SECONDS   N sockets from 127.0.0.2 to 127.0.0.11 that
#                                                  never authenticate, each opened again as soon
#                                                  as it is closed; meanwhile one from 127.0.0.1
#                                                  with AUTH: print "current" once it has a state
#                                                  within SECONDS, else "none"
#   serve-client.py ws-stall PORT AUTH GO-FILE SECONDS
#                                                  open it with a small receive buffer, auth, print
#                                                  "ready", read nothing until GO-FILE exists (or
#                                                  SECONDS), then read on: "closed N-MESSAGES" or
#                                                  "open"
#   serve-client.py keep-polled PORT DIR PID       poll each app-key request whose token a file
#                                                  DIR/NAME holds about every second, as an app
#                                                  does while it waits, until its first answer
#                                                  that is not 202; each status goes to a line
#                                                  of DIR/../poll-NAME, the last body to
#                                                  DIR/../poll-NAME.body. Ends with process PID
import base64
import hashlib
import http.client
import json
import os
import select
import socket
import struct
import sys
import threading
import time
import uuid


def form(path, print_it=False):
    boundary = uuid.uuid4().hex
    head = (f'--{boundary}\r\nContent-Disposition: form-data; name="print"\r\n\r\n'
            f'{"true" if print_it else "false"}\r\n'
            f'--{boundary}\r\nContent-Disposition: form-data; name="file"; '
            f'filename="{os.path.basename(path)}"\r\n'
            'Content-Type: application/octet-stream\r\n\r\n').encode()
    with open(path, 'rb') as f:
        data = f.read()
    tail = f'\r\n--{boundary}--\r\n'.encode()
    return f'multipart/form-data; boundary={boundary}', head + data + tail


def request_head(port, key, content_type, length):
    return (f'POST /api/files/local HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Api-Key: {key}\r\n'
            f'Content-Type: {content_type}\r\nContent-Length: {length}\r\n\r\n').encode()


def api_get(port, key):
    return (f'GET /api/version HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Api-Key: {key}\r\n'
            '\r\n').encode()


def closed_by_server(sock):
    if not select.select([sock], [], [], 0)[0]:
        return False
    try:
        return sock.recv(1, socket.MSG_PEEK) == b''
    except ConnectionError:
        return True


# The whole answer read, so that only the server's close is left to come; its status.
def answer_of(sock):
    response = http.client.HTTPResponse(sock)
    response.begin()
    response.read()
    return response.status


def status_of(sock):
    try:
        line = sock.makefile('rb').readline()
    except OSError:
        return 'closed'
    return line.split()[1].decode() if line else 'closed'


def ws_open(port, receive_buffer=0, source='127.0.0.1', origin=None):
    sock = socket.socket()
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.settimeout(30)
    sock.bind((source, 0))
    sock.connect(('127.0.0.1', port))
    nonce = base64.b64encode(os.urandom(16)).decode()
    extra = f'Origin: {origin}\r\n' if origin else ''
    sock.sendall((f'GET /sockjs/websocket HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{extra}'
                  'Upgrade: websocket\r\nConnection: Upgrade\r\n'
                  f'Sec-WebSocket-Key: {nonce}\r\nSec-WebSocket-Version: 13\r\n\r\n').encode())
    fp = sock.makefile('rb')
    status = fp.readline().split()
    if origin and status[1:2] != [b'101']:
        print(status[1].decode() if len(status) > 1 else 'closed')
        sys.exit(0)
    headers = http.client.parse_headers(fp)
    accept = base64.b64encode(hashlib.sha1(
        (nonce + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').encode()).digest()).decode()
    if len(status) < 2 or status[1] != b'101' or headers.get('Sec-WebSocket-Accept') != accept:
        sys.exit(f'no upgrade: {status} {dict(headers)}')
    return sock, fp


# The messages that come within SECONDS, until the server closes.
def ws_messages(sock, fp, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        sock.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            text = ws_receive(fp)
        except (socket.timeout, ConnectionError):
            return
        if text is None:
            return
        yield text


def ws_upgraded(port, source='127.0.0.1'):
    try:
        return ws_open(port, source=source)
    except (SystemExit, OSError):
        return None


def ws_send(sock, text):
    data = text.encode()
    mask = os.urandom(4)
    if len(data) < 126:
        head = struct.pack('!BB', 0x81, 0x80 | len(data))
    else:
        head = struct.pack('!BBH', 0x81, 0x80 | 126, len(data))
    sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))


# One message's text, or None once the server closes.
def ws_receive(fp):
    head = fp.read(2)
    if len(head) < 2:
        return None
    opcode, length = head[0] & 0x0f, head[1] & 0x7f
    if length == 126:
        length = struct.unpack('!H', fp.read(2))[0]
    elif length == 127:
        length = struct.unpack('!Q', fp.read(8))[0]
    data = fp.read(length)
    if opcode == 8 or len(data) < length:
        return None
    return data.decode()


def keep_polled(port, folder, server):
    answered = set()
    out = os.path.dirname(folder)
    while True:
        try:
            os.kill(server, 0)
        except OSError:
            return
        # NAME.new is a token on its way in.
        for name in sorted(set(os.listdir(folder)) - answered):
            if name.endswith('.new'):
                continue
            with open(os.path.join(folder, name)) as f:
                token = f.read().strip()
            body = b''
            try:
                conn = http.client.HTTPConnection('127.0.0.1', port, timeout=30)
                conn.request('GET', f'/plugin/appkeys/request/{token}')
                answer = conn.getresponse()
                body = answer.read()
                code = str(answer.status)
                conn.close()
            except (OSError, http.client.HTTPException):
                code = 'failed'
            base = os.path.join(out, f'poll-{name}')
            with open(base + '.next', 'wb') as f:
                f.write(body)
            os.replace(base + '.next', base + '.body')
            with open(base, 'a') as f:
                f.write(code + '\n')
            if code != '202':
                answered.add(name)
        time.sleep(1)


def main():
    if sys.argv[1] == 'keep-polled':
        keep_polled(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]))
        return
    what, port, key = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if what in ('cut', 'stall'):
        content_type, body = form(sys.argv[4])
        sock = socket.create_connection(('127.0.0.1', port), timeout=60)
        sock.sendall(request_head(port, key, content_type, len(body)))
        part = float(sys.argv[5]) if what == 'cut' else 0.5
        sock.sendall(body[:int(len(body) * part)])
        if what == 'cut':
            sock.close()
            return
        sock.settimeout(float(sys.argv[5]))
        print(status_of(sock))
    elif what == 'two':
        results = {}

        def upload(path):
            content_type, body = form(path)
            conn = http.client.HTTPConnection('127.0.0.1', port, timeout=60)
            conn.request('POST', '/api/files/local', body,
                         {'X-Api-Key': key, 'Content-Type': content_type})
            results[path] = conn.getresponse().status

        threads = [threading.Thread(target=upload, args=(p,)) for p in sys.argv[4:6]]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(' '.join(str(results[p]) for p in sys.argv[4:6]))
    elif what == 'huge':
        sock = socket.create_connection(('127.0.0.1', port), timeout=30)
        head = request_head(port, key, 'multipart/form-data; boundary=x', 5 << 30)
        sock.sendall(head.replace(b'\r\n\r\n', b'\r\nExpect: 100-continue\r\n\r\n'))
        print(status_of(sock))
    elif what == 'raw':
        conn = http.client.HTTPConnection('127.0.0.1', port, timeout=30)
        conn.putrequest('GET', '/api/version', skip_host=True)
        conn.putheader('Host', sys.argv[4])
        conn.putheader('X-Api-Key', key)
        conn.endheaders()
        print(conn.getresponse().status)
    elif what == 'pooled':
        conn = http.client.HTTPConnection('127.0.0.1', port, timeout=30)
        conn.request('GET', '/api/version', headers={'X-Api-Key': key})
        first = conn.getresponse()
        first.read()
        before = conn.sock.getsockname()
        time.sleep(float(sys.argv[5]))
        content_type, body = form(sys.argv[4])
        conn.request('POST', '/api/files/local', body,
                     {'X-Api-Key': key, 'Content-Type': content_type})
        second = conn.getresponse()
        second.read()
        same = 'same' if conn.sock and conn.sock.getsockname() == before else 'new'
        print(first.status, second.status, same)
    elif what == 'bound':
        count = int(sys.argv[4])
        content_type, body = form(sys.argv[5])
        idle = []
        for _ in range(count - 2):
            sock = socket.create_connection(('127.0.0.1', port), timeout=30)
            sock.sendall(api_get(port, key))
            answer_of(sock)
            idle.append(sock)
            time.sleep(0.02)
        # The half requests last, so that neither outlives the server's deadlines meanwhile.
        half_body = socket.create_connection(('127.0.0.1', port), timeout=30)
        half_body.sendall(request_head(port, key, content_type, len(body)) + body[:len(body) // 2])
        half_head = socket.create_connection(('127.0.0.1', port), timeout=30)
        head = api_get(port, key)
        half_head.sendall(head[:len(head) // 2])
        newcomer = socket.create_connection(('127.0.0.1', port), timeout=30)
        newcomer.sendall(api_get(port, key))
        answered = answer_of(newcomer)
        deadline = time.monotonic() + 5
        while not closed_by_server(idle[0]) and time.monotonic() < deadline:
            time.sleep(0.05)
        closed = [str(i + 1) for i, sock in enumerate(idle) if closed_by_server(sock)]
        half_body.sendall(body[len(body) // 2:])
        half_head.sendall(head[len(head) // 2:])
        print(answered, 'closed', ','.join(closed) or '-', 'half', status_of(half_body),
              status_of(half_head))
    elif what == 'ws':
        auth, seconds = key, float(sys.argv[4])
        throttle = sys.argv[5] if len(sys.argv) > 5 else ''
        until = sys.argv[6] if len(sys.argv) > 6 else ''
        start = time.monotonic()
        sock, fp = ws_open(port)
        if auth != '-':
            ws_send(sock, json.dumps({'auth': auth}))
        if throttle:
            ws_send(sock, json.dumps({'throttle': int(throttle)}))
        while time.monotonic() - start < seconds:
            sock.settimeout(max(0.1, seconds - (time.monotonic() - start)))
            try:
                text = ws_receive(fp)
            except (socket.timeout, ConnectionError):
                break
            if text is None:
                print(f'closed {time.monotonic() - start:.1f}', flush=True)
                break
            print(text, flush=True)
            if until and json.loads(text).get('event', {}).get('type') == until:
                break
    elif what == 'ws-origin':
        ws_open(port, origin=key)
        print(101)
    elif what == 'ws-crowd':
        auth, count, seconds = key, int(sys.argv[4]), float(sys.argv[5])
        stop = threading.Event()
        opens = []

        def crowd(source):
            while not stop.is_set():
                opened = ws_upgraded(port, source)
                if not opened:
                    continue
                opens.append(source)
                sock, fp = opened
                # Until the server closes it, or the case ends.
                sock.settimeout(0.5)
                while not stop.is_set():
                    try:
                        if ws_receive(fp) is None:
                            break
                    except socket.timeout:
                        continue
                    except OSError:
                        break
                sock.close()

        threads = [threading.Thread(target=crowd, args=(f'127.0.0.{2 + i % 10}',), daemon=True)
                   for i in range(count)]
        for t in threads:
            t.start()
        # The crowd at full strength: every socket opened, some given way already.
        deadline = time.monotonic() + 60
        while len(opens) < 2 * count and time.monotonic() < deadline:
            time.sleep(0.05)
        got = 'none'
        opened = ws_upgraded(port)
        if opened:
            sock, fp = opened
            ws_send(sock, json.dumps({'auth': auth}))
            if any('current' in json.loads(text) for text in ws_messages(sock, fp, seconds)):
                got = 'current'
            sock.close()
        stop.set()
        print(got)
    elif what == 'ws-watch':
        auth, count, seconds = key, int(sys.argv[4]), float(sys.argv[5])
        kinds = {'current': 0, 'event': 0}
        lock = threading.Lock()

        def watch():
            sock, fp = ws_open(port)
            ws_send(sock, json.dumps({'auth': auth}))
            for text in ws_messages(sock, fp, seconds):
                with lock:
                    for kind in kinds:
                        kinds[kind] += kind in json.loads(text)
            sock.close()

        threads = [threading.Thread(target=watch) for _ in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(f'current {kinds["current"]} event {kinds["event"]}')
    elif what == 'ws-churn':
        auth, went = key, 0
        for _ in range(int(sys.argv[4])):
            sock, fp = ws_open(port)
            ws_send(sock, json.dumps({'auth': auth}))
            went += ws_receive(fp) is not None
            sock.close()
        print(went)
    elif what == 'ws-stall':
        auth, go, seconds = key, sys.argv[4], float(sys.argv[5])
        sock, fp = ws_open(port, 4096)
        ws_send(sock, json.dumps({'auth': auth}))
        ws_receive(fp)
        print('ready', flush=True)
        start = time.monotonic()
        while not os.path.exists(go) and time.monotonic() - start < seconds:
            time.sleep(0.2)
        sock.settimeout(10)
        count = 0
        try:
            while ws_receive(fp) is not None:
                count += 1
            print(f'closed {count}')
        except ConnectionError:
            print(f'closed {count}')
        except socket.timeout:
            print('open')


main()
