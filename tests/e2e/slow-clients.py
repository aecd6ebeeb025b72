#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
# Slow and hostile clients of usbprint-serve, on loopback addresses only (127.0.0.0/8), bounded in
# count and time:
#   slow-clients.py early PORT KEY NAME MIB     an upload of MIB MiB whose file part is named NAME,
#                                               sent as fast as the server reads; print the status
#                                               and the body's bytes sent when it came, and the
#                                               body's length: "STATUS SENT TOTAL"
#   slow-clients.py expect PORT KEY LENGTH      an upload's head announcing LENGTH bytes with
#                                               Expect: 100-continue; print the first status
#   slow-clients.py hold PORT KEY FILE GO       an upload of FILE: half its body, then nothing
#                                               until the file GO exists (30 s at most), then the
#                                               rest; print "holding" once the half is sent, then
#                                               the status
#   slow-clients.py head PORT KEY BYTES         GET /api/version with a head of BYTES bytes, a
#                                               cookie making up the length; print the status
#                                               ("closed" without one) and whether the server
#                                               closed after a refusal: "STATUS closed|open"
#   slow-clients.py slow-head PORT SECONDS      a head, a byte a second, for at most SECONDS;
#                                               print "closed" or "answered"
#   slow-clients.py per-address PORT N FROM     N connections from FROM, each with half a head;
#                                               print how many the server closed, once it stops
#                                               closing them
#   slow-clients.py attack PORT SECONDS         from 127.0.0.2 to 127.0.0.11, 40 connections each
#                                               for SECONDS: slow heads, slow bodies and push
#                                               sockets that never authenticate, each re-opened
#                                               as soon as the server closes it
#   slow-clients.py reader PORT KEY SECONDS     GET /api/job five times a second; print
#                                               "answered A of N p50 MS p99 MS"
import base64
import http.client
import os
import select
import socket
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import importlib  # noqa: E402

serve_client = importlib.import_module('serve-client')


def connect(port, source='127.0.0.1'):
    sock = socket.socket()
    sock.bind((source, 0))
    sock.settimeout(30)
    sock.connect(('127.0.0.1', port))
    return sock


def first_status(sock):
    line = sock.makefile('rb').readline()
    return line.split()[1].decode() if line else 'closed'


def early(port, key, name, mib):
    boundary = uuid.uuid4().hex
    head = (f'--{boundary}\r\nContent-Disposition: form-data; name="file"; '
            f'filename="{name}"\r\nContent-Type: application/octet-stream\r\n\r\n').encode()
    tail = f'\r\n--{boundary}--\r\n'.encode()
    total = len(head) + mib * 1024 * 1024 + len(tail)
    sock = connect(port)
    sock.sendall(serve_client.request_head(port, key, f'multipart/form-data; boundary={boundary}',
                                           total))
    sock.sendall(head)
    sent = len(head)
    chunk = b'G1 X1\n' * 10923
    sock.setblocking(False)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        readable, writable, _ = select.select([sock], [sock] if sent < total else [], [], 1)
        if readable:
            break
        if writable:
            data = min(len(chunk), total - len(tail) - sent)
            try:
                sent += sock.send(chunk[:data] if data > 0 else tail[sent - total:])
            except BlockingIOError:
                pass
            except ConnectionError:
                break
    sock.setblocking(True)
    try:
        status = first_status(sock)
    except ConnectionError:
        status = 'closed'
    print(status, sent, total)


def expect(port, key, length):
    sock = connect(port)
    sock.sendall(serve_client.request_head(port, key, 'multipart/form-data; boundary=x', length)
                 .replace(b'\r\n\r\n', b'\r\nExpect: 100-continue\r\n\r\n'))
    print(first_status(sock))


def hold(port, key, path, go):
    content_type, body = serve_client.form(path)
    sock = connect(port)
    sock.sendall(serve_client.request_head(port, key, content_type, len(body)) +
                 body[:len(body) // 2])
    print('holding', flush=True)
    deadline = time.monotonic() + 30
    while not os.path.exists(go) and time.monotonic() < deadline:
        time.sleep(0.1)
    sock.sendall(body[len(body) // 2:])
    print(serve_client.answer_of(sock))


def head_of_length(port, key, length):
    sock = connect(port)
    start = f'GET /api/version HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Api-Key: {key}\r\n'
    start += 'Cookie: pad='
    pad = length - len(start) - len('\r\n\r\n')
    try:
        sock.sendall((start + 'a' * pad + '\r\n\r\n').encode())
        status = str(serve_client.answer_of(sock))
    except (ConnectionError, http.client.HTTPException):
        status = 'closed'
    # A refusal's close follows its answer; a served request keeps its connection for 75 s.
    deadline = time.monotonic() + (0 if status == '200' else 30)
    while not serve_client.closed_by_server(sock) and time.monotonic() < deadline:
        time.sleep(0.1)
    print(status, 'closed' if serve_client.closed_by_server(sock) else 'open')


def slow_head(port, seconds):
    sock = connect(port)
    head = f'GET /api/version HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Slow: {"a" * 200}\r\n\r\n'
    deadline = time.monotonic() + seconds
    for byte in head.encode():
        if time.monotonic() > deadline or serve_client.closed_by_server(sock):
            break
        try:
            sock.sendall(bytes([byte]))
        except ConnectionError:
            break
        time.sleep(1)
    print('closed' if serve_client.closed_by_server(sock) else 'answered')


def per_address(port, count, source):
    socks = [connect(port, source) for _ in range(count)]
    for sock in socks:
        sock.sendall(b'GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n')
    closed, steady = 0, 0
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and steady < 4:
        time.sleep(0.5)
        now = sum(serve_client.closed_by_server(s) for s in socks)
        steady = steady + 1 if now == closed and now > 0 else 0
        closed = now
    print(closed)


class attacker:
    kinds = ('head', 'body', 'push')

    def __init__(self, port, source, kind):
        self.port, self.source, self.kind = port, source, kind
        self.sock = None
        self.pending = b''

    def open(self):
        try:
            self.sock = connect(self.port, self.source)
            self.sock.setblocking(False)
        except OSError:
            self.sock = None
            return
        host = f'Host: 127.0.0.1:{self.port}\r\n'
        if self.kind == 'head':
            self.pending = f'GET /api/job HTTP/1.1\r\n{host}X-Slow: {"a" * 4000}\r\n\r\n'.encode()
        elif self.kind == 'body':
            self.send(f'POST /plugin/appkeys/request HTTP/1.1\r\n{host}Content-Type: '
                      'application/json\r\nContent-Length: 60000\r\n\r\n'.encode())
            self.pending = b'{' + b' ' * 59999
        else:
            nonce = base64.b64encode(os.urandom(16)).decode()
            self.send((f'GET /sockjs/websocket HTTP/1.1\r\n{host}Upgrade: websocket\r\n'
                       f'Connection: Upgrade\r\nSec-WebSocket-Key: {nonce}\r\n'
                       'Sec-WebSocket-Version: 13\r\n\r\n').encode())
            self.pending = b''

    def send(self, data):
        try:
            self.sock.send(data)
        except OSError:
            pass

    # One more byte, or nothing for a push socket; re-opened once closed.
    def step(self):
        if self.sock is None or self.closed():
            if self.sock is not None:
                self.sock.close()
            self.open()
            return
        if self.pending:
            self.send(self.pending[:1])
            self.pending = self.pending[1:]

    def closed(self):
        try:
            while select.select([self.sock], [], [], 0)[0]:
                if not self.sock.recv(65536):
                    return True
        except OSError:
            return True
        return False


def attack(port, seconds):
    everyone = [attacker(port, f'127.0.0.{a}', attacker.kinds[i % 3])
                for a in range(2, 12) for i in range(40)]
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for one in everyone:
            one.step()
        time.sleep(0.5)


def reader(port, key, seconds):
    took = []
    asked = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        asked += 1
        started = time.monotonic()
        try:
            sock = connect(port)
            sock.sendall(f'GET /api/job HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Api-Key: {key}\r\n'
                         'Connection: close\r\n\r\n'.encode())
            if serve_client.answer_of(sock) == 200:
                took.append((time.monotonic() - started) * 1000)
            sock.close()
        except OSError:
            pass
        time.sleep(max(0.0, 0.2 - (time.monotonic() - started)))
    took.sort()
    p50 = took[len(took) // 2] if took else -1
    p99 = took[min(len(took) - 1, int(len(took) * 0.99))] if took else -1
    print(f'answered {len(took)} of {asked} p50 {p50:.1f} p99 {p99:.1f}')


def main():
    what, port = sys.argv[1], int(sys.argv[2])
    if what == 'early':
        early(port, sys.argv[3], sys.argv[4], int(sys.argv[5]))
    elif what == 'expect':
        expect(port, sys.argv[3], int(sys.argv[4]))
    elif what == 'hold':
        hold(port, sys.argv[3], sys.argv[4], sys.argv[5])
    elif what == 'head':
        head_of_length(port, sys.argv[3], int(sys.argv[4]))
    elif what == 'slow-head':
        slow_head(port, float(sys.argv[3]))
    elif what == 'per-address':
        per_address(port, int(sys.argv[3]), sys.argv[4])
    elif what == 'attack':
        attack(port, float(sys.argv[3]))
    elif what == 'reader':
        reader(port, sys.argv[3], float(sys.argv[4]))
    else:
        sys.exit(f'unknown: {what}')


if __name__ == '__main__':
    main()
