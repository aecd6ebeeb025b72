#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
# What curl cannot do against usbprint-serve, on 127.0.0.1 only:
#   serve-client.py cut PORT KEY FILE FRACTION     send that fraction of an upload's body, hang up
#   serve-client.py stall PORT KEY FILE SECONDS    send half, then nothing; print the status or
#                                                  "closed" when the server drops the connection
#   serve-client.py two PORT KEY FILE1 FILE2       two uploads at once; print both statuses
#   serve-client.py huge PORT KEY                  announce a body of 5 GiB; print the status
#   serve-client.py raw PORT KEY HOST              GET /api/version with that Host; print the status
import http.client
import os
import socket
import sys
import threading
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


def status_of(sock):
    try:
        line = sock.makefile('rb').readline()
    except OSError:
        return 'closed'
    return line.split()[1].decode() if line else 'closed'


def main():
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


main()
