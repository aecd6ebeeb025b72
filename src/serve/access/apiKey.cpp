// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/access/apiKey.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Only exactly 32 lowercase hex characters pass. That is the form toHex writes, so an uppercase
// key is rejected.
bool wellFormed(const QByteArray &text) {
    if (text.size() != apiKey::length) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

QString systemError(const QString &what, const QString &path) {
    return QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(strerror(errno)));
}

bool readKey(const QString &path, QByteArray &key, QString &error) {
    // With O_NOFOLLOW, a symlink at path makes the open fail instead of being read through.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        error = systemError(QStringLiteral("cannot read the API key"), path);
        return false;
    }
    // length+2 bytes hold the key, a newline and one byte more. A file with extra content then
    // still yields more than 32 characters after trimming, and fails the check.
    char buffer[apiKey::length + 2];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    // A failed read (n of -1) is treated as empty, so it is reported as a malformed key.
    const QByteArray text = QByteArray(buffer, n > 0 ? int(n) : 0).trimmed();
    if (!wellFormed(text)) {
        error = QStringLiteral("the API key in %1 is not 32 hex characters: remove the file, and "
                               "a new key is made at the next start")
                    .arg(path);
        return false;
    }
    key = text;
    return true;
}

} // namespace

QString apiKey::defaultPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/usbprint/api-key");
}

bool apiKey::loadOrCreate(const QString &path, QString &error) {
    // A file already at path is only ever read, never replaced.
    if (QFileInfo::exists(path)) {
        return readKey(path, key, error);
    }
    const QString folder = QFileInfo(path).absolutePath();
    const QByteArray folderName = QFile::encodeName(folder);
    // mkpath makes the parent folders with default modes. The key's own folder is made next by
    // mkdir with 0700.
    if (!QDir().mkpath(QFileInfo(folder).absolutePath())) {
        error = QStringLiteral("cannot make the folder %1").arg(folder);
        return false;
    }
    // EEXIST is accepted, and a folder that already exists keeps whatever mode it had.
    if (::mkdir(folderName.constData(), 0700) != 0 && errno != EEXIST) {
        error = systemError(QStringLiteral("cannot make the folder"), folder);
        return false;
    }
    // 16 random bytes become 32 hex characters.
    unsigned char random[length / 2];
    if (getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) {
        error = systemError(QStringLiteral("no random bytes for the API key in"), folder);
        return false;
    }
    const QByteArray fresh =
        QByteArray(reinterpret_cast<const char *>(random), sizeof random).toHex();
    // The key is written whole under a name of its own, then linked into place: a second
    // start at the same moment finds either no key or a whole one, never a part.
    const QByteArray name = QFile::encodeName(path);
    // The process id in the name, e.g. "api-key.new-4242", keeps two starting processes from
    // sharing one temporary file.
    const QByteArray temporary = name + ".new-" + QByteArray::number(qint64(::getpid()));
    // O_EXCL makes the open fail if the temporary name is taken. The fallback then tries reading a
    // key that another start may have finished meanwhile.
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (readKey(path, key, error)) {
            return true;
        }
        error = systemError(QStringLiteral("cannot write the API key in"), folder);
        return false;
    }
    const QByteArray line = fresh + '\n';
    // The data is fsynced before linking, so the name never points at a file whose content is not
    // yet on disk.
    const bool written =
        ::write(fd, line.constData(), size_t(line.size())) == line.size() && ::fsync(fd) == 0;
    ::close(fd);
    // link fails with EEXIST when path exists, whereas rename would replace it, so the first key
    // linked wins. errno is saved at once because the unlink below may change it.
    const bool linked = written && ::link(temporary.constData(), name.constData()) == 0;
    const int linkError = errno;
    ::unlink(temporary.constData());
    if (linked) {
        key = fresh;
        return true;
    }
    if (written && linkError != EEXIST) {
        errno = linkError;
        error = systemError(QStringLiteral("cannot write the API key"), path);
        return false;
    }
    // Another start made it first, or it was there all along.
    return readKey(path, key, error);
}

bool apiKey::matches(const QByteArray &candidate) const {
    // With no key loaded nothing matches, not even an empty candidate.
    if (key.isEmpty()) {
        return false;
    }
    // Every byte of the key is compared, whatever the candidate's length.
    unsigned char difference = candidate.size() == key.size() ? 0 : 1;
    for (int i = 0; i < key.size(); ++i) {
        const char offered = i < candidate.size() ? candidate[i] : '\0';
        difference |= static_cast<unsigned char>(offered ^ key[i]);
    }
    return difference == 0;
}
