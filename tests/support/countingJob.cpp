// SPDX-License-Identifier: GPL-3.0-or-later
#include "countingJob.h"

CountingJob::CountingJob(const QString &path) : file(path) {}

bool CountingJob::open(OpenMode mode) {
    // Unbuffered, so each read reaches readData and taken counts bytes actually handed out, with
    // no read-ahead.
    return file.open(mode) && QIODevice::open(mode | Unbuffered);
}

bool CountingJob::seek(qint64 at) {
    return QIODevice::seek(at) && file.seek(at);
}

qint64 CountingJob::readData(char *data, qint64 maxSize) {
    const qint64 read = file.read(data, maxSize);
    // A failed read (-1) adds nothing.
    taken += qMax(read, qint64(0));
    return read;
}
