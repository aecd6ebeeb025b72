// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>

#include <functional>

// The apps' own keys, one per app name, in a file only the user may read: each app's name, when
// it was allowed, when it last used its key, and the key's SHA-256, never the key. Every change
// reads the file, changes it and replaces it whole under a lock on its folder, so a running
// server and `usbprint-serve --revoke` never undo each other's work. Safe from any thread.
class appKeys {
public:
    struct app {
        QString name;
        QDateTime allowed;
        QDateTime lastUsed; // invalid: never
    };

    // $XDG_CONFIG_HOME/usbprint/app-keys.json.
    static QString defaultPath();
    explicit appKeys(QString path);

    // Reads the file; none there is no app. false with error when it cannot be read or parsed.
    bool load(QString &error);
    // Reads the file again when it was replaced or changed since it was last read; one that
    // cannot be read then leaves no app key valid.
    void reloadIfChanged();
    QList<app> list() const;

    // A fresh key for name, stored; an app of that name gives way to it. Empty with error set
    // when it cannot be stored.
    QByteArray allow(const QString &name, QString &error);
    // false with error empty when no app has that name.
    bool revoke(const QString &name, QString &error);
    // Removes this key alone, whatever its app's name is now; false with error empty when no
    // app has it.
    bool forget(const QByteArray &key, QString &error);

    // The app whose key this is, or a null string. A match is noted as the app's last use.
    QString owner(const QByteArray &key);
    // Writes the uses noted since the last call, if any.
    bool saveUses(QString &error);

    static constexpr int keyBytes = 32;

private:
    struct entry {
        app about;
        QByteArray hash; // SHA-256 of the key, raw
    };
    // The file as it is now: false with error when it cannot be read or parsed.
    bool readFile(QList<entry> &into, QString &error) const;
    bool writeFile(const QList<entry> &from, QString &error) const;
    // Runs change on the file's entries under the folder's lock and stores what it leaves.
    bool update(const std::function<bool(QList<entry> &)> &change, QString &error);

    const QString path;
    mutable QMutex lock;
    QList<entry> entries;
    // The uses not yet written, by key hash.
    QHash<QByteArray, QDateTime> uses;
    QByteArray stamp; // inode, size and times of the file last read
};
