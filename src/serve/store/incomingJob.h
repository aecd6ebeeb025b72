// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// One job as it arrives in the jobs folder: an unnamed file, or where the file system cannot
// make one a temporary named with prefix, which takes the job's name only once whole and on
// disk. Its writer holds an exclusive flock on it for its whole life, so a temporary that can
// be locked has no writer. Dropped without a commit it leaves nothing behind.
class incomingJob {
public:
    static constexpr char prefix[] = ".upload-";

    incomingJob() = default;
    // A new file in folder; isOpen() says whether it could be made.
    explicit incomingJob(const QString &folder);
    ~incomingJob();
    incomingJob(incomingJob &&other) noexcept;
    incomingJob &operator=(incomingJob &&other) noexcept;
    incomingJob(const incomingJob &) = delete;
    incomingJob &operator=(const incomingJob &) = delete;

    bool isOpen() const { return fd >= 0; }
    // Writes all of data; false with errno set.
    bool write(const char *data, qint64 length);
    // Puts the bytes on disk, gives them name (replacing an older job of that name at once) and
    // puts the name on disk; whatever happens the file is closed. false with errno set when it
    // is not stored. Once renamed it is stored: a folder that will not sync is logged.
    bool commit(const QString &name);
    // Closes the file; a temporary goes with it.
    void discard();

private:
    bool linkTemporary();

    // Writeback is started each time this much more has been written.
    static constexpr qint64 writebackBytes = 8 << 20;

    int fd = -1;
    int folderFd = -1;
    // What was written so far, and how much of it was handed to writeback.
    qint64 written = 0;
    qint64 flushed = 0;
    QByteArray temporary; // the temporary's name in the folder; empty while unnamed
};
