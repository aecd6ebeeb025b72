// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/access/sessionStore.h"

#include <QHash>
#include <QMutexLocker>

#include <sys/random.h>

namespace {

// Every byte compared, whatever the lengths.
bool sameSession(const QByteArray &offered, const QByteArray &session) {
    // Same shape as sameSecret: the loop runs over session's length, and offered is padded with
    // '\0'.
    unsigned char difference = offered.size() == session.size() ? 0 : 1;
    for (int i = 0; i < session.size(); ++i) {
        const char byte = i < offered.size() ? offered[i] : '\0';
        difference |= static_cast<unsigned char>(byte ^ session[i]);
    }
    return difference == 0;
}

} // namespace

QByteArray sessionStore::open(const QString &user, const QString &app) {
    unsigned char bits[16];
    // 16 random bytes give a 32-character hex id. If getrandom fails, the result is empty and no
    // session is stored.
    if (getrandom(bits, sizeof bits, 0) != ssize_t(sizeof bits)) {
        return QByteArray();
    }
    const entry fresh{QByteArray(reinterpret_cast<const char *>(bits), sizeof bits).toHex(), user,
                      app, clock.nowMs()};
    QMutexLocker hold(&lock);
    // Idle sessions go first, so makeRoom evicts a live session only when the store is still full
    // after that.
    dropIdle();
    makeRoom(app);
    // Appended at the end, so sessions stay in the order they were opened, and makeRoom relies on
    // that.
    sessions.push_back(fresh);
    return fresh.id;
}

bool sessionStore::touch(const QString &user, const QByteArray &session) {
    QMutexLocker hold(&lock);
    dropIdle();
    for (entry &known : sessions) {
        // The id must match and must belong to user. A match moves its idle time forward.
        if (sameSession(session, known.id) && known.user == user) {
            known.usedMs = clock.nowMs();
            return true;
        }
    }
    return false;
}

// Does not drop idle sessions first, and does not refresh the one it finds.
bool sessionStore::byApp(const QByteArray &session) {
    QMutexLocker hold(&lock);
    for (const entry &known : sessions) {
        if (sameSession(session, known.id)) {
            return !known.app.isEmpty();
        }
    }
    return false;
}

void sessionStore::keepApps(const QStringList &apps) {
    QMutexLocker hold(&lock);
    for (auto it = sessions.begin(); it != sessions.end();) {
        // Keeps every session with an empty app and drops those of apps no longer listed.
        it = !it->app.isEmpty() && !apps.contains(it->app) ? sessions.erase(it) : it + 1;
    }
}

void sessionStore::dropIdle() {
    const qint64 now = clock.nowMs();
    for (auto it = sessions.begin(); it != sessions.end();) {
        // For example, a session last used more than idleSeconds * 1000 ms ago is erased.
        it = now - it->usedMs > idleSeconds * 1000 ? sessions.erase(it) : it + 1;
    }
}

void sessionStore::makeRoom(const QString &holder) {
    QHash<QString, int> held;
    for (const entry &known : sessions) {
        ++held[known.app];
    }
    QString goes = holder;
    // Sessions are counted by their app field, with an empty app as one holder. A holder at
    // largestPerUser loses its own oldest session. Otherwise eviction happens only when the total
    // has reached largest.
    if (held.value(holder) < largestPerUser) {
        if (sessions.size() < size_t(largest)) {
            return;
        }
        // When the total is full, the holder with the most sessions gives one up. On a tie, the
        // current choice stays, starting from the opener.
        for (auto it = held.cbegin(); it != held.cend(); ++it) {
            if (it.value() > held.value(goes)) {
                goes = it.key();
            }
        }
    }
    // The oldest first: they are kept in the order they were opened.
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
        // Erases only the first, that is the oldest, session of the chosen holder.
        if (it->app == goes) {
            sessions.erase(it);
            return;
        }
    }
}
