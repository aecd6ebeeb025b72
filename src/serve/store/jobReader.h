// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

class diskWriter;

// One download's file, read on the writer's thread a few chunks ahead of its connection, so that
// a slow disk holds up this download alone and never the loop. Each chunk keeps headroom bytes
// free before its data, for the connection's own framing.
class jobReader : public std::enable_shared_from_this<jobReader> {
public:
    static constexpr qint64 chunkSize = 256 * 1024;
    static constexpr int chunksAhead = 4;

    jobReader(diskWriter &writer, int headroom);
    ~jobReader();
    jobReader(const jobReader &) = delete;
    jobReader &operator=(const jobReader &) = delete;

    // On the writer's thread: opens the file at path and reads its length; false, with errno
    // set, when it cannot.
    bool open(const QByteArray &path);
    // The file's length when it was opened.
    qint64 size() const { return length; }

    // On the loop's thread: asks the writer for chunks, up to chunksAhead not yet taken.
    void readAhead();
    // On the loop's thread: the next chunk read (headroom, then data), or an empty one while
    // none is ready.
    QByteArray take();
    bool hasReady();
    // Every byte of the file has been taken.
    bool finished() const { return taken == length; }
    // The errno of a failed read (or of a file cut short under it); 0 while none.
    int failure() const { return error; }

private:
    void readOne();

    diskWriter &writer;
    const int headroom;
    int descriptor = -1;
    qint64 length = 0;
    qint64 readAt = 0; // the writer's
    qint64 asked = 0;  // the loop's: bytes asked for
    qint64 taken = 0;  // the loop's: bytes taken
    std::mutex lock;
    std::deque<QByteArray> ready;
    std::atomic<int> error{0};
};
