#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
# A slow disk for the print host's tests: a FUSE file system that passes everything through to
# SOURCE, except that each fsync of a file or folder (or, with "write", each write, or with
# "read", each read) first waits until the file RELEASE exists; with "failing-folder-sync", a folder's fsync fails with EIO
# instead. MARK is made when the first slow call begins. It makes no unnamed files, as many FUSE
# file systems. Runs until unmounted.
#   slow-sync-fs.py SOURCE MOUNTPOINT RELEASE MARK [sync|write|read|failing-folder-sync]
# Needs Debian's python3-fusepy (hence /usr/bin/python3) and root, or fusermount, for the mount.
import errno
import os
import sys
import time

from fusepy import FUSE, FuseOSError, Operations


class SlowSync(Operations):
    def __init__(self, root, release, mark, what):
        self.root = os.path.realpath(root)
        self.release = release
        self.mark = mark
        self.what = what

    def __call__(self, op, path, *args):
        try:
            return getattr(self, op)(self.root + path, *args)
        except OSError as e:
            raise FuseOSError(e.errno) from e

    def slow(self):
        if not os.path.exists(self.mark):
            open(self.mark, 'w').close()
        while not os.path.exists(self.release):
            time.sleep(0.05)

    def fsync(self, path, datasync, fh):
        if self.what == 'sync':
            self.slow()
        os.fsync(fh)

    def fsyncdir(self, path, datasync, fh):
        if self.what == 'failing-folder-sync':
            if not os.path.exists(self.mark):
                open(self.mark, 'w').close()
            raise FuseOSError(errno.EIO)
        if self.what == 'sync':
            self.slow()

    def getattr(self, path, fh=None):
        st = os.lstat(path) if fh is None else os.fstat(fh)
        return {k: getattr(st, k) for k in ('st_atime', 'st_ctime', 'st_gid', 'st_mode',
                                            'st_mtime', 'st_nlink', 'st_size', 'st_uid')}

    def statfs(self, path):
        st = os.statvfs(path)
        return {k: getattr(st, k) for k in ('f_bavail', 'f_bfree', 'f_blocks', 'f_bsize',
                                            'f_favail', 'f_ffree', 'f_files', 'f_flag',
                                            'f_frsize', 'f_namemax')}

    def readdir(self, path, fh):
        return ['.', '..'] + os.listdir(path)

    def access(self, path, mode):
        if not os.access(path, mode):
            raise FuseOSError(13)

    def create(self, path, mode, fi=None):
        return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)

    def open(self, path, flags):
        return os.open(path, flags)

    def read(self, path, size, offset, fh):
        if self.what == 'read':
            self.slow()
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        if self.what == 'write':
            self.slow()
        return os.pwrite(fh, data, offset)

    def truncate(self, path, length, fh=None):
        os.truncate(path if fh is None else fh, length)

    def flush(self, path, fh):
        pass

    def release(self, path, fh):
        os.close(fh)

    def rename(self, old, new):
        os.rename(old, self.root + new)

    def unlink(self, path):
        os.unlink(path)

    def mkdir(self, path, mode):
        os.mkdir(path, mode)

    def rmdir(self, path):
        os.rmdir(path)

    def chmod(self, path, mode):
        os.chmod(path, mode)

    def chown(self, path, uid, gid):
        os.chown(path, uid, gid)

    def utimens(self, path, times=None):
        os.utime(path, times)


if __name__ == '__main__':
    source, mountpoint, release, mark = sys.argv[1:5]
    what = sys.argv[5] if len(sys.argv) > 5 else 'sync'
    FUSE(SlowSync(source, release, mark, what), mountpoint, foreground=True, nothreads=False)
