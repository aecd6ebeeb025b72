// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/store/jobReader.h"

#include "serve/store/diskWriter.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// headroom is kept as given: every chunk reserves that many bytes before its data, and take()
// leaves them out of the count of bytes taken.
jobReader::jobReader(diskWriter &writer, int headroom) : writer(writer), headroom(headroom) {}

jobReader::~jobReader() {
    if (descriptor >= 0) {
        close(descriptor);
    }
}

bool jobReader::open(const QByteArray &path) {
    descriptor = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    struct stat status {};
    if (fstat(descriptor, &status) != 0) {
        return false;
    }
    length = status.st_size;
    return true;
}

void jobReader::readAhead() {
    // At most chunksAhead * chunkSize (1 MiB) is asked for but not yet taken. For a 600 KiB file
    // the loop asks 256 KiB, then 256 KiB, then the last 88 KiB, and it stops once asked reaches
    // length.
    while (asked < length && asked - taken < chunksAhead * chunkSize) {
        asked += std::min(chunkSize, length - asked);
        // Each posted task reads one chunk. shared_from_this keeps the reader alive until the task
        // runs, so the reader must be owned by a shared_ptr.
        writer.post([self = shared_from_this()] { self->readOne(); });
    }
}

void jobReader::readOne() {
    if (error != 0) {
        return;
    }
    // The read starts at readAt, which only readOne moves, so chunks come out in file order with
    // the sizes readAhead counted.
    const qint64 wanted = std::min(chunkSize, length - readAt);
    // The headroom bytes are left uninitialized for the connection's framing.
    QByteArray chunk(int(headroom + wanted), Qt::Uninitialized);
    qint64 got = 0;
    while (got < wanted) {
        const ssize_t n =
            pread(descriptor, chunk.data() + headroom + got, size_t(wanted - got), readAt + got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // Cut short under us: the answer's length is promised already.
            error = n < 0 ? errno : EIO;
            return;
        }
        got += n;
    }
    readAt += wanted;
    const std::lock_guard<std::mutex> guard(lock);
    ready.push_back(std::move(chunk));
}

QByteArray jobReader::take() {
    const std::lock_guard<std::mutex> guard(lock);
    if (ready.empty()) {
        return {};
    }
    QByteArray chunk = std::move(ready.front());
    ready.pop_front();
    taken += chunk.size() - headroom;
    return chunk;
}

bool jobReader::hasReady() {
    const std::lock_guard<std::mutex> guard(lock);
    return !ready.empty();
}
