// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "serve/store/incomingJob.h"

#include <QByteArray>

#include <atomic>
#include <memory>

class diskWriter;
class jobLibrary;

// One upload's file on its way to disk: the loop hands it chunks, the writer thread makes the
// file and writes them. The loop reads how much is still queued (to stop reading the socket while
// it is full), the first failure, and when everything handed over is written.
class jobStream : public std::enable_shared_from_this<jobStream> {
public:
    // Queued beyond this, the loop stops reading the socket; at half of it, it reads again.
    static constexpr qint64 largestQueued = 4 << 20;

    jobStream(diskWriter &writer, const jobLibrary &library);

    // On the loop's thread: the file is made, data written, and nothing more comes.
    void open();
    void write(const char *data, qint64 length);
    void settle();
    // Drops the file once what is queued is through; it leaves nothing.
    void discard();

    bool full() const { return queued >= largestQueued; }
    bool drained() const { return queued <= largestQueued / 2; }
    // Everything handed over is written (or failed).
    bool settled() const { return done; }
    // The errno of the first failure to make or write the file; 0 while none.
    int failure() const { return error; }
    // Bytes on disk so far.
    qint64 written() const { return onDisk; }
    // Once settled without a failure: the whole file, for its commit.
    incomingJob take();

private:
    void fail(int errorNumber);

    diskWriter &writer;
    const jobLibrary &library;
    incomingJob file; // the writer thread's until settled
    std::atomic<qint64> queued{0};
    std::atomic<qint64> onDisk{0};
    std::atomic<int> error{0};
    std::atomic<bool> done{false};
};
