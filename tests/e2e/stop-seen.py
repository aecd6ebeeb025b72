#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
# Sends a stop signal to a program whose handler writes to a pipe that its event loop reads, and
# waits until the program has seen it: the signal no longer pending and no such pipe holding more
# than before. Prints how many lines FILE (the printer's trace) had then, the moment a check of what
# followed the stop measures from. A program without such a pipe (its handler not yet set up)
# has seen it once it is no longer pending or is gone.
#   stop-seen.py PID SIGNAL FILE
import fcntl
import os
import signal
import struct
import sys
import termios
import time


def pending(pid, number):
    try:
        with open(f'/proc/{pid}/status') as f:
            fields = dict(line.split(':', 1) for line in f if ':' in line)
    except OSError:
        return False
    bit = 1 << (number - 1)
    return any(int(fields.get(k, '0').strip(), 16) & bit for k in ('SigPnd', 'ShdPnd'))


def pipes(pid):
    # The read ends that a handler's self-pipe is made of: non-blocking, close-on-exec.
    ends = []
    for fd in os.listdir(f'/proc/{pid}/fd'):
        try:
            if not os.readlink(f'/proc/{pid}/fd/{fd}').startswith('pipe:'):
                continue
            with open(f'/proc/{pid}/fdinfo/{fd}') as f:
                flags = int(next(l for l in f if l.startswith('flags:')).split()[1], 8)
            if flags & os.O_ACCMODE == os.O_RDONLY and flags & os.O_NONBLOCK:
                ends.append(os.open(f'/proc/{pid}/fd/{fd}', os.O_RDONLY | os.O_NONBLOCK))
        except (OSError, StopIteration):
            continue
    return ends


def unread(fd):
    try:
        return struct.unpack('i', fcntl.ioctl(fd, termios.FIONREAD, b'\0\0\0\0'))[0]
    except OSError:
        return 0


def main():
    pid, number, trace = int(sys.argv[1]), signal.Signals['SIG' + sys.argv[2]].value, sys.argv[3]
    ends = pipes(pid)
    before = [unread(fd) for fd in ends]
    os.kill(pid, number)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if not pending(pid, number) and all(unread(fd) <= n for fd, n in zip(ends, before)):
            break
        time.sleep(0.0005)
    else:
        sys.exit('the program did not take the signal within 60 s')
    with open(trace, 'rb') as f:
        print(sum(1 for _ in f))


main()
