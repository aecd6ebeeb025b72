// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "serve/incomingJob.h"

#include <QDateTime>
#include <QString>
#include <QVector>

// The stored jobs: one flat folder. An upload streams into an incomingJob there and takes its
// name only once whole and on disk, so a half-received job never bears a name, not even after
// a crash. Every call is plain file work on the folder and safe from any thread.
class jobLibrary {
public:
    struct entry {
        QString name;
        qint64 size = 0;
        QDateTime modified;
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
    // only: the count removed.
    int removeLeftovers() const;
    // A new job arriving in the folder; not open when no file can be made there.
    incomingJob receive() const;
    // Whether a stored job of that name exists; fills what when it does.
    bool find(const QString &name, entry &what) const;
    bool remove(const QString &name) const;
    QVector<entry> list() const;
    // The bytes free for the folder's file system, or -1 when unknown.
    qint64 freeSpace() const;
    qint64 totalSpace() const;
    QString pathOf(const QString &name) const;

private:
    QString folder;
};
