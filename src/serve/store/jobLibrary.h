// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "serve/store/incomingJob.h"

#include <QDateTime>
#include <QString>
#include <QVector>

// The stored jobs: one flat folder. An upload streams into an incomingJob there and takes its
// name only once whole and on disk, so a half-received job never bears a name, not even after
// a crash. The slicer's thumbnail of each is kept in the hidden folder .thumbnails, named for
// the job's file (its inode, modification time and size) rather than its name: a job replaced
// by any means, or a crash between a job and its thumbnail, never shows another job's picture.
// Every call is plain file work on the folder and safe from any thread.
class jobLibrary {
public:
    struct entry {
        QString name;
        qint64 size = 0;
        QDateTime modified;
        bool thumbnail = false; // a thumbnail is kept for it
    };
    enum class nameCheck { ok, empty, notAJob };

    // $XDG_DATA_HOME/usbprint/jobs, ~/.local/share/usbprint/jobs by default.
    static QString defaultFolder();
    explicit jobLibrary(const QString &folder);

    // The stored name for a file name a client sent: its last path component, with control
    // characters, "/", "\" and NUL made "_". "." and ".." and names without .gcode, .gco or .g
    // are refused.
    static nameCheck storedName(const QString &offered, QString &name);
    // The folder, made 0700 when missing.
    bool prepare(QString &error) const;
    // Removes the temporaries that no writer holds any more, left by a server that was killed
    // or crashed during a receive; those of other servers on the folder stay. For the start
    // only: the count removed. Thumbnails whose job is gone go too, uncounted.
    int removeLeftovers() const;
    // A new job arriving in the folder; not open when no file can be made there.
    incomingJob receive() const;
    // Whether a stored job of that name exists; fills what when it does.
    bool find(const QString &name, entry &what) const;
    // Commits job under name (see incomingJob::commit), then keeps the thumbnail that the
    // slicer put into it in place of the older job's. false with errno set when the job is not
    // stored; a thumbnail that cannot be kept is left out.
    bool store(incomingJob &job, const QString &name) const;
    // The image kept for the stored job of that name; false when there is none.
    bool thumbnail(const QString &name, QByteArray &image) const;
    bool remove(const QString &name) const;
    QVector<entry> list() const;
    // The bytes free for the folder's file system, or -1 when unknown.
    qint64 freeSpace() const;
    qint64 totalSpace() const;
    QString pathOf(const QString &name) const;

private:
    QString thumbnailsFolder() const;
    // Where the thumbnail of the job at path would be kept; empty when there is no such job.
    QString thumbnailOf(const QString &path) const;
    void keepThumbnail(const QString &name) const;

    QString folder;
};
