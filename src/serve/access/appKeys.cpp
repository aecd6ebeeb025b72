// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/access/appKeys.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Far more than any number of apps a person pairs.
constexpr qint64 largestFile = 4 * 1024 * 1024;

// Reads errno when it is called, so it must come straight after the failing system call and before
// anything else that may set errno. The text is "what path: system message".
QString systemError(const QString &what, const QString &path) {
    return QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(strerror(errno)));
}

// The raw 32-byte digest. The file keeps it as hex, and the cached entries keep it raw.
QByteArray hashOf(const QByteArray &key) {
    return QCryptographicHash::hash(key, QCryptographicHash::Sha256);
}

// Every byte compared, whatever the contents.
bool sameHash(const QByteArray &a, const QByteArray &b) {
    // Hashes of unequal length start out as different. The loop then runs over the shorter one, so
    // it never reads past either array.
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (int i = 0; i < a.size() && i < b.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

// An invalid date is written as JSON null. When read back, null gives an empty string, which
// parses to an invalid QDateTime again, so "never used" survives a round trip.
QJsonValue dateValue(const QDateTime &date) {
    return date.isValid() ? QJsonValue(date.toUTC().toString(Qt::ISODate))
                          : QJsonValue(QJsonValue::Null);
}

// Qt::ISODate writes whole seconds only. Dropping the milliseconds here makes a time compare equal
// to itself after it is written and read back, which the inequality test in saveUses relies on.
QDateTime now() {
    const QDateTime t = QDateTime::currentDateTimeUtc();
    return t.addMSecs(-t.time().msec());
}

// The file's identity and times: a rename over it, or an edit in place, changes them.
QByteArray stampOf(const QString &path) {
    struct stat s {};
    if (::stat(QFile::encodeName(path).constData(), &s) != 0) {
        return QByteArrayLiteral("none");
    }
    // The raw bytes are compared as a whole. A rename over the file changes st_ino and st_ctim,
    // and an edit in place changes the size or the times.
    const qint64 fields[] = {qint64(s.st_ino),         qint64(s.st_size),
                             qint64(s.st_mtim.tv_sec), qint64(s.st_mtim.tv_nsec),
                             qint64(s.st_ctim.tv_sec), qint64(s.st_ctim.tv_nsec)};
    return QByteArray(reinterpret_cast<const char *>(fields), sizeof fields);
}

} // namespace

QString appKeys::defaultPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/usbprint/app-keys.json");
}

appKeys::appKeys(QString path) : path(std::move(path)) {}

// The stamp is taken before the read. An edit that lands between the two leaves a stamp that
// differs from the file, so the next reloadIfChanged reads the file again instead of missing the
// edit.
bool appKeys::load(QString &error) {
    const QByteArray fresh = stampOf(path);
    QList<entry> read;
    if (!readFile(read, error)) {
        return false;
    }
    QMutexLocker hold(&lock);
    entries = read;
    stamp = fresh;
    return true;
}

// The lock covers only the stamp check. The file is read without it, so owner and list are not
// held up by disk I/O.
void appKeys::reloadIfChanged() {
    const QByteArray fresh = stampOf(path);
    {
        QMutexLocker hold(&lock);
        if (fresh == stamp) {
            return;
        }
    }
    QList<entry> read;
    QString error;
    // A file that cannot be read now trusts no app key rather than the ones it held before.
    readFile(read, error);
    QMutexLocker hold(&lock);
    entries = read;
    stamp = fresh;
}

// Folds in uses that saveUses has not written yet. A listed lastUsed is therefore the newer of the
// stored time and the noted one.
QList<appKeys::app> appKeys::list() const {
    QMutexLocker hold(&lock);
    QList<app> result;
    for (const entry &e : entries) {
        app shown = e.about;
        const QDateTime used = uses.value(e.hash);
        if (used.isValid() && (!shown.lastUsed.isValid() || used > shown.lastUsed)) {
            shown.lastUsed = used;
        }
        result.append(shown);
    }
    return result;
}

// The key is 32 random bytes turned into 64 hex characters. Only hashOf of that hex text is
// stored, and owner hashes exactly what the app sends, so the app must send the hex form.
QByteArray appKeys::allow(const QString &name, QString &error) {
    unsigned char bits[keyBytes];
    if (getrandom(bits, sizeof bits, 0) != ssize_t(sizeof bits)) {
        error = systemError(QStringLiteral("no random bytes for an app key for"), path);
        return QByteArray();
    }
    const QByteArray key = QByteArray(reinterpret_cast<const char *>(bits), sizeof bits).toHex();
    const entry fresh{{name, now(), QDateTime()}, hashOf(key)};
    // The change always returns true, so update always writes. An entry with the same name is
    // replaced, not duplicated.
    const bool stored = update(
        [&](QList<entry> &file) {
            file.erase(std::remove_if(file.begin(), file.end(),
                                      [&](const entry &e) { return e.about.name == name; }),
                       file.end());
            file.append(fresh);
            return true;
        },
        error);
    // An empty result means the key was not stored. Returning it anyway would hand out a key the
    // file never accepts.
    return stored ? key : QByteArray();
}

// The change returns found, so nothing is written when no app has the name. The result is then
// false with error still empty.
bool appKeys::revoke(const QString &name, QString &error) {
    bool found = false;
    const bool stored = update(
        [&](QList<entry> &file) {
            const auto gone = std::remove_if(file.begin(), file.end(),
                                             [&](const entry &e) { return e.about.name == name; });
            found = gone != file.end();
            file.erase(gone, file.end());
            return found;
        },
        error);
    return stored && found;
}

// Matches on the hash, not the name, so a key is removed even after its app was allowed again
// under another name.
bool appKeys::forget(const QByteArray &key, QString &error) {
    const QByteArray hash = hashOf(key);
    bool found = false;
    const bool stored = update(
        [&](QList<entry> &file) {
            const auto gone = std::remove_if(
                file.begin(), file.end(), [&](const entry &e) { return sameHash(e.hash, hash); });
            found = gone != file.end();
            file.erase(gone, file.end());
            return found;
        },
        error);
    return stored && found;
}

// The loop never exits early: it checks every entry, and if several hold the same hash, the last
// one wins.
QString appKeys::owner(const QByteArray &key) {
    const QByteArray hash = hashOf(key);
    QMutexLocker hold(&lock);
    // Each entry is compared whole, matched or not.
    int match = -1;
    for (int i = 0; i < entries.size(); ++i) {
        if (sameHash(hash, entries[i].hash)) {
            match = i;
        }
    }
    if (match < 0) {
        return QString();
    }
    // Noted under the same lock that list and saveUses take. The time reaches the file only when
    // saveUses runs.
    uses.insert(hash, now());
    return entries[match].about.name;
}

// The pending uses are swapped out under the lock. The file I/O then runs without it, and uses
// noted meanwhile collect in a fresh map.
bool appKeys::saveUses(QString &error) {
    QHash<QByteArray, QDateTime> noted;
    {
        QMutexLocker hold(&lock);
        noted.swap(uses);
    }
    if (noted.isEmpty()) {
        return true;
    }
    const bool stored = update(
        [&](QList<entry> &file) {
            bool changed = false;
            for (entry &e : file) {
                const QDateTime used = noted.value(e.hash);
                if (used.isValid() && used != e.about.lastUsed) {
                    e.about.lastUsed = used;
                    changed = true;
                }
            }
            return changed;
        },
        error);
    if (!stored) {
        // Kept for the next try, unless a newer use came meanwhile.
        QMutexLocker hold(&lock);
        // A use noted while the write ran is newer, so it is kept rather than overwritten with the
        // older time.
        for (auto it = noted.cbegin(); it != noted.cend(); ++it) {
            if (!uses.contains(it.key())) {
                uses.insert(it.key(), it.value());
            }
        }
    }
    return stored;
}

bool appKeys::readFile(QList<entry> &into, QString &error) const {
    into.clear();
    // O_NOFOLLOW refuses a symbolic link at the path. A missing file (ENOENT) is no apps at all:
    // true, with an empty list.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) {
            return true;
        }
        error = systemError(QStringLiteral("cannot read the app keys"), path);
        return false;
    }
    QByteArray text;
    char buffer[16384];
    ssize_t n = 0;
    // Reading stops once the text is past largestFile. One chunk beyond the limit is enough to
    // tell an oversized file from one exactly at it; n < 0 is a read error.
    while (text.size() <= largestFile && (n = ::read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, int(n));
    }
    ::close(fd);
    if (n < 0 || text.size() > largestFile) {
        error = QStringLiteral("cannot read the app keys in %1").arg(path);
        return false;
    }
    QJsonParseError parsed{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &parsed);
    // A document that is not an object gives an empty object. "apps" is then undefined, not an
    // array, and is refused as broken.
    const QJsonValue apps = document.object().value(QStringLiteral("apps"));
    const QString broken =
        QStringLiteral("the app keys in %1 are not as this program writes them: remove the "
                       "file, and pair the apps anew")
            .arg(path);
    if (parsed.error != QJsonParseError::NoError || !apps.isArray()) {
        error = broken;
        return false;
    }
    // A non-object element becomes an empty object with an empty name. A single bad element
    // rejects the whole file. lastUsed may be missing or null, but name, a 32-byte hash and a
    // valid allowed are required.
    for (const QJsonValue &value : apps.toArray()) {
        const QJsonObject o = value.toObject();
        const QString name = o.value(QStringLiteral("name")).toString();
        const QByteArray hash =
            QByteArray::fromHex(o.value(QStringLiteral("sha256")).toString().toLatin1());
        const QDateTime allowed =
            QDateTime::fromString(o.value(QStringLiteral("allowed")).toString(), Qt::ISODate);
        const QDateTime used =
            QDateTime::fromString(o.value(QStringLiteral("lastUsed")).toString(), Qt::ISODate);
        if (name.isEmpty() || hash.size() != 32 || !allowed.isValid()) {
            error = broken;
            into.clear();
            return false;
        }
        into.append({{name, allowed, used}, hash});
    }
    return true;
}

bool appKeys::writeFile(const QList<entry> &from, QString &error) const {
    QJsonArray apps;
    for (const entry &e : from) {
        apps.append(QJsonObject{{QStringLiteral("name"), e.about.name},
                                {QStringLiteral("allowed"), dateValue(e.about.allowed)},
                                {QStringLiteral("lastUsed"), dateValue(e.about.lastUsed)},
                                {QStringLiteral("sha256"), QString::fromLatin1(e.hash.toHex())}});
    }
    const QByteArray text =
        QJsonDocument(QJsonObject{{QStringLiteral("apps"), apps}}).toJson(QJsonDocument::Indented);
    const QByteArray name = QFile::encodeName(path);
    // The text goes to path.new and is renamed over path, so a reader sees either the old file or
    // the new one whole.
    const QByteArray temporary = name + ".new";
    // Only the holder of the folder's lock writes here, so a leftover is a crashed writer's.
    const int fd =
        ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = systemError(QStringLiteral("cannot write the app keys in"),
                            QFileInfo(path).absolutePath());
        return false;
    }
    // The 0600 given to open applies only when the file is created, and umask masks it. fchmod
    // also sets the mode on a leftover .new file.
    const bool written = ::fchmod(fd, 0600) == 0 &&
                         ::write(fd, text.constData(), size_t(text.size())) == text.size() &&
                         ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    // On any failure the temporary file is removed, and the old file stays in place.
    if (!written || !closed || ::rename(temporary.constData(), name.constData()) != 0) {
        error = systemError(QStringLiteral("cannot write the app keys"), path);
        ::unlink(temporary.constData());
        return false;
    }
    return true;
}

bool appKeys::update(const std::function<bool(QList<entry> &)> &change, QString &error) {
    const QString folder = QFileInfo(path).absolutePath();
    const QByteArray folderName = QFile::encodeName(folder);
    // The parents are made with default modes. The folder itself is made with mkdir and 0700, and
    // one that already exists (EEXIST) is used as it is.
    if (!QDir().mkpath(QFileInfo(folder).absolutePath()) ||
        (::mkdir(folderName.constData(), 0700) != 0 && errno != EEXIST)) {
        error = systemError(QStringLiteral("cannot make the folder"), folder);
        return false;
    }
    const int dir = ::open(folderName.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // flock on the folder serialises writers across processes. It is released when dir is closed
    // at the end.
    if (dir < 0 || ::flock(dir, LOCK_EX) != 0) {
        error = systemError(QStringLiteral("cannot lock the folder"), folder);
        if (dir >= 0) {
            ::close(dir);
        }
        return false;
    }
    QList<entry> file;
    // Reads the file under the flock, not the cached entries, so the change works on what any
    // other process last wrote.
    bool ok = readFile(file, error);
    // When the change reports nothing to store, there is no write. ok stays true, and the cache is
    // still refreshed from the file just read.
    if (ok && change(file)) {
        // The rename is durable once the folder is.
        ok = writeFile(file, error) && ::fsync(dir) == 0;
        // A failing fsync(dir) leaves error empty but errno set, so the error is filled in here.
        if (!ok && error.isEmpty()) {
            error = systemError(QStringLiteral("cannot write the app keys"), path);
        }
    }
    if (ok) {
        // Stamped while the flock is still held, so no other writer can come between.
        // reloadIfChanged then treats this process's own write as unchanged.
        const QByteArray fresh = stampOf(path);
        QMutexLocker hold(&lock);
        entries = file;
        stamp = fresh;
    }
    ::close(dir);
    return ok;
}
