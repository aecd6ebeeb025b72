// SPDX-License-Identifier: GPL-3.0-or-later
#include "desktop/busProbe.h"

#include <QSocketNotifier>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace {

// The credentials byte every client sends first, then an AUTH without a mechanism: any daemon
// answers that with the list of mechanisms it takes, before any login.
const char greeting[] = "\0AUTH\r\n";

#ifdef Q_OS_UNIX
// A non-blocking socket connected to the entry's daemon, or -1 with the reason.
int connectEntry(const QString &entry, QString *why) {
    // With no colon, indexOf gives -1 and left(-1) returns the whole entry. Only a "unix"
    // transport goes on.
    const int colon = entry.indexOf(QLatin1Char(':'));
    if (entry.left(colon) != QLatin1String("unix")) {
        *why = QStringLiteral("not checked, only unix sockets are");
        return -1;
    }
    QByteArray name;
    bool abstract = false;
    // The value after "=" is percent-decoded. If both path and abstract appear, the later one wins
    // and sets the kind.
    for (const QString &pair : entry.mid(colon + 1).split(QLatin1Char(','))) {
        const int eq = pair.indexOf(QLatin1Char('='));
        const QString key = pair.left(eq);
        if (key == QLatin1String("path") || key == QLatin1String("abstract")) {
            name = QByteArray::fromPercentEncoding(pair.mid(eq + 1).toUtf8());
            abstract = key == QLatin1String("abstract");
        }
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name takes a leading zero byte, and a path name needs a terminating zero byte
    // that sockaddr_un must hold. Either way, a name must be strictly shorter than the room left.
    const std::size_t room = sizeof address.sun_path - (abstract ? 1 : 0);
    if (name.isEmpty() || std::size_t(name.size()) >= room) {
        *why = QStringLiteral("no usable socket name");
        return -1;
    }
    std::memcpy(address.sun_path + (abstract ? 1 : 0), name.constData(), std::size_t(name.size()));
    // An abstract address counts its leading zero byte and no terminator. A path counts its
    // terminator. For example, "/run/bus" (8 bytes) gives the offset of sun_path plus 9.
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + (abstract ? 1 : 0) +
                                       std::size_t(name.size()) + (abstract ? 0 : 1));

    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // A unix socket connects at once or not at all; a full backlog is a failure, not a wait.
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), length) != 0 ||
        ::send(fd, greeting, sizeof greeting - 1, MSG_NOSIGNAL) != ssize_t(sizeof greeting - 1)) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return -1;
    }
    // The socket has sent the greeting and now waits for the daemon's reply line.
    return fd;
}
#else
int connectEntry(const QString &, QString *why) {
    *why = QStringLiteral("not checked, only unix sockets are");
    return -1;
}
#endif

} // namespace

busProbe::busProbe(const QString &address, int timeoutMs, QObject *parent)
    : QObject(parent), entries(address.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
    deadline.setSingleShot(true);
    deadline.setInterval(timeoutMs);
    connect(&deadline, &QTimer::timeout, this,
            [this] { giveUp(QStringLiteral("no answer within %1 ms").arg(deadline.interval())); });
}

busProbe::~busProbe() {
    closeSocket();
}

void busProbe::start() {
    // Deferred to the event loop, so finished is emitted after start returns even when no entry
    // connects.
    QTimer::singleShot(0, this, &busProbe::tryNext);
}

void busProbe::tryNext() {
    // Entries are tried in address order. Each one that fails to connect adds a line to failures.
    // The first that connects waits here, under the deadline, for its answer.
    while (!entries.isEmpty()) {
        current = entries.takeFirst();
        QString why;
        fd = connectEntry(current, &why);
        if (fd >= 0) {
            answer.clear();
            notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
            connect(notifier, &QSocketNotifier::activated, this, &busProbe::readAnswer);
            deadline.start();
            return;
        }
        failures << current + QStringLiteral(": ") + why;
    }
    // failures is empty only when the address held no entries at all.
    emit finished(QString(),
                  failures.isEmpty() ? QStringLiteral("no address") : failures.join("; "));
}

void busProbe::readAnswer() {
#ifdef Q_OS_UNIX
    char buffer[256];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    // A wakeup with nothing to read is ignored, and the notifier fires again when data comes.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    // Zero means the daemon hung up. That, or any other error, moves on to the next entry.
    if (got <= 0) {
        giveUp(got == 0 || errno == ECONNRESET ? QStringLiteral("closed without an answer")
                                               : QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    answer.append(buffer, int(got));
    // Any CR LF-terminated line counts as an answer, whatever it says. The probe socket is closed,
    // and Qt later makes its own connection to the entry.
    if (answer.contains("\r\n")) {
        deadline.stop();
        closeSocket();
        emit finished(current, QString());
    } else if (answer.size() > 4096) {
        // A daemon's line is short; this bounds what a stranger can make us keep.
        giveUp(QStringLiteral("not a bus daemon"));
    }
#endif
}

void busProbe::giveUp(const QString &why) {
    deadline.stop();
    closeSocket();
    // current still names the entry that failed, so the reason is filed under it before the next
    // entry is tried.
    failures << current + QStringLiteral(": ") + why;
    tryNext();
}

void busProbe::closeSocket() {
    // deleteLater, not delete, because this can run inside the notifier's activated signal.
    // Disabling it first stops further reads on an fd about to be closed.
    if (notifier) {
        // May run inside the notifier's own signal.
        notifier->setEnabled(false);
        notifier->deleteLater();
        notifier = nullptr;
    }
#ifdef Q_OS_UNIX
    if (fd >= 0)
        ::close(fd);
#endif
    // Reset so the destructor's call, or a later giveUp, never closes the descriptor twice.
    fd = -1;
}
