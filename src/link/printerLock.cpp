// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/printerLock.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QStandardPaths>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#endif

namespace {

// Bus and device names come from the library (and on Windows hold backslashes): keep only what
// is safe in one file name.
QString fileNamePart(const QString &text) {
    // Each unsafe character becomes "_", e.g. "usb:1/2" gives "usb_1_2".
    QString part;
    for (const QChar c : text) {
        const bool safe = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                          (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                          (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                          c == QLatin1Char('-') || c == QLatin1Char('.');
        part += safe ? c : QLatin1Char('_');
    }
    return part;
}

// Only the program's file name is kept: "/usr/bin/usbprint" with pid 4242 gives "usbprint (pid
// 4242)".
QString holderName(qint64 pid, const QString &application) {
    return QStringLiteral("%1 (pid %2)").arg(QFileInfo(application).fileName()).arg(pid);
}

bool processAlive(qint64 pid) {
#ifdef Q_OS_UNIX
    // Signal 0 only checks that the process exists; EPERM means it exists but belongs to another
    // user, so it counts as alive.
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
#else
    // On other systems any positive pid counts as alive.
    return pid > 0;
#endif
}

} // namespace

printerLock::printerLock() = default;

printerLock::~printerLock() = default;

QString printerLock::pathFor(const QString &bus, const QString &device) {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty()) {
        folder = QDir::tempPath();
    }
    return folder + QStringLiteral("/usbprint-printer-") + fileNamePart(bus) + QLatin1Char('-') +
           fileNamePart(device) + QStringLiteral(".lock");
}

bool printerLock::acquire(const QString &bus, const QString &device) {
    // Drops any lock already held, so one object never holds two printers.
    release();
    holderText.clear();
    auto lock = std::make_unique<QLockFile>(pathFor(bus, device));
    // Only a dead holder makes a lock stale: a print is followed for hours.
    lock->setStaleLockTime(0);
    // A timeout of 0 makes tryLock return at once instead of waiting for the holder.
    if (lock->tryLock(0)) {
        file = std::move(lock);
        return true;
    }
    // Any error other than another holder, such as a folder that cannot be written, lets the job
    // go on unlocked, with file left null.
    if (lock->error() != QLockFile::LockFailedError) {
        qDebug() << "printer lock unavailable:" << pathFor(bus, device);
        return true;
    }
    qint64 pid = 0;
    QString host;
    QString application;
    // getLockInfo reads the pid and application recorded in the lock file; when that fails, the
    // holder is named generically.
    if (lock->getLockInfo(&pid, &host, &application)) {
        holderText = holderName(pid, application);
    } else {
        holderText = QStringLiteral("another program");
    }
    return false;
}

void printerLock::release() {
    file.reset();
}

QString printerLock::holder() const {
    return holderText;
}

// Reads the file without locking it. This process's own pid or a dead pid gives empty, so neither
// this process's own lock nor a file left behind by a crash is reported.
QString printerLock::heldBy(const QString &bus, const QString &device) {
    QLockFile lock(pathFor(bus, device));
    qint64 pid = 0;
    QString host;
    QString application;
    if (!lock.getLockInfo(&pid, &host, &application) || pid == QCoreApplication::applicationPid() ||
        !processAlive(pid)) {
        return QString();
    }
    return holderName(pid, application);
}
