// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <clock/steadyClock.h>

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <deque>

// The sessions that POST /api/login hands out, for the push channel's auth. Only in memory, so
// none outlives the server; dropped once idle, and bounded per user (the main key's, each app's)
// and in all: a user at its bound gives its own oldest, and at the bound in all the oldest of
// whoever holds the most goes, so one app's logins never end another's or the page's session. Safe
// from any thread.
class sessionStore {
public:
    static constexpr int largestPerUser = 16;
    static constexpr int largest = 256;
    static constexpr qint64 idleSeconds = 24 * 3600;

    explicit sessionStore(steadyClock clock = {}) : clock(std::move(clock)) {}

    // A fresh session for user: 128 random bits as hex; empty when the system has no
    // randomness to give. app names the app whose own key opened it; empty for the main key.
    QByteArray open(const QString &user, const QString &app = QString());
    // Whether session is live and was opened for user; a live one is kept for another idle
    // period.
    bool touch(const QString &user, const QByteArray &session);
    // Whether session was opened with an app's own key.
    bool byApp(const QByteArray &session);
    // Ends the sessions of every app not in apps: a revoked key takes its sessions with it.
    void keepApps(const QStringList &apps);

private:
    struct entry {
        QByteArray id;
        QString user;
        QString app;
        qint64 usedMs;
    };
    void dropIdle();
    // Makes room for one more session of holder: an app's name, empty for the main key.
    void makeRoom(const QString &holder);

    const steadyClock clock;
    QMutex lock;
    std::deque<entry> sessions;
};
