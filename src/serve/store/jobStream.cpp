// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/store/jobStream.h"

#include "serve/store/diskWriter.h"
#include "serve/store/jobLibrary.h"

#include <cerrno>

jobStream::jobStream(diskWriter &writer, const jobLibrary &library)
    : writer(writer), library(library) {}

void jobStream::open() {
    writer.post([self = shared_from_this()] {
        self->file = self->library.receive();
        if (!self->file.isOpen()) {
            self->fail(errno != 0 ? errno : EIO);
        }
    });
}

void jobStream::write(const char *data, qint64 length) {
    queued += length;
    // The data is copied into the task because the caller's buffer may be reused before the writer
    // runs. queued is raised here, on the loop's thread, and lowered by the task.
    writer.post([self = shared_from_this(), chunk = QByteArray(data, int(length))] {
        if (self->error == 0 && self->file.isOpen()) {
            if (self->file.write(chunk.constData(), chunk.size())) {
                self->onDisk += chunk.size();
            } else {
                self->fail(errno);
            }
        }
        // queued is lowered even when the write is skipped after a failure, so drained() turns
        // true again and the loop goes on reading the rest of the body.
        self->queued -= chunk.size();
    });
}

void jobStream::settle() {
    writer.post([self = shared_from_this()] { self->done = true; });
}

void jobStream::discard() {
    writer.post([self = shared_from_this()] {
        self->file.discard();
        self->done = true;
    });
}

incomingJob jobStream::take() {
    return std::move(file);
}

void jobStream::fail(int errorNumber) {
    int none = 0;
    // Only the first errno is kept, and a zero becomes EIO, so failure() is never 0 after a
    // failure.
    error.compare_exchange_strong(none, errorNumber != 0 ? errorNumber : EIO);
    file.discard();
}
