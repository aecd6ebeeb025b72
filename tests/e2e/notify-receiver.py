#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""What Apprise's json:// service posts, on 127.0.0.1: one JSON line per request in OUT.

notify-receiver.py OUT PORT-FILE [hang]
PORT-FILE gets the port once it listens. With "hang", requests are taken, written and never
answered, as a service that has stopped answering.
"""
import http.server
import json
import os
import sys
import threading

out, port_file = sys.argv[1], sys.argv[2]
hang = len(sys.argv) > 3 and sys.argv[3] == "hang"
lock = threading.Lock()


class Receiver(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        try:
            message = json.loads(body)
        except ValueError:
            message = {"unparsed": body.decode("utf-8", "replace")}
        with lock, open(out, "a", encoding="utf-8") as f:
            f.write(json.dumps(message) + "\n")
        if hang:
            threading.Event().wait()
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Receiver)
server.daemon_threads = True
with open(port_file + ".tmp", "w", encoding="utf-8") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
