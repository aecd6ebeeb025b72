// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDateTime>
#include <QString>
#include <QVector>

// The stored jobs: one flat folder. An upload streams into a temporary file there and takes its
// name only once whole, so a half-received job never bears a name. Every call is plain file
// work on the folder and safe from any thread.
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
    // A new temporary file in the folder, opened for writing; its descriptor, or -1.
    int createTemporary(QString &path) const;
    // Gives the whole temporary file its name, replacing an older job of that name.
    bool commit(const QString &temporaryPath, const QString &name) const;
    // Whether a stored job of that name exists; fills what when it does.
    bool find(const QString &name, entry &what) const;
    bool remove(const QString &name) const;
    QVector<entry> list() const;
    // The bytes free for the folder's file system, or -1 when unknown.
    qint64 freeSpace() const;
    qint64 totalSpace() const;
    QString pathOf(const QString &name) const;
    static bool isTemporary(const QString &fileName);

private:
    QString folder;
};
