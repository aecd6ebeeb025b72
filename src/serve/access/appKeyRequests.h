// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <clock/steadyClock.h>

class appKeys;

// The apps that asked for a key of their own and wait for the user's answer. Bounded, so that
// nobody on the network floods the user with questions or keeps the others out: a name of 1 to
// 64 characters without control characters, one waiting and one new one every 10 s per client
// (an IPv6 one by its /64), 32 waiting in all. A request that is not polled for 10 s, or not
// decided within 5 minutes, expires. On the application's thread.
class appKeyRequests : public QObject {
    Q_OBJECT
public:
    static constexpr int longestName = 64;
    static constexpr int largestPending = 32;
    static constexpr qint64 pollMs = 10 * 1000;
    static constexpr qint64 decideMs = 5 * 60 * 1000;
    static constexpr qint64 rateMs = 10 * 1000;

    explicit appKeyRequests(appKeys &keys, steadyClock clock = {}, QObject *parent = nullptr);

    enum class opening { made, badName, tooSoon, waitingAlready, full };
    // A new request from address; token is what the app polls with.
    opening open(const QString &app, const QString &address, QByteArray &token);

    enum class answer { pending, allowed, gone };
    // The app's poll: an allowed request gives its key once, and is gone then.
    answer poll(const QByteArray &token, QByteArray &key);

    struct waiting {
        QString id; // names the request to whoever decides, never lets them poll it
        QString app;
        QString address;
        qint64 leftMs; // until it expires undecided
        bool replaces; // the app's name has a key already, which allowing replaces
    };
    // The replacing ones after the others, each in the order they came.
    QList<waiting> pending();

    enum class decision { done, unknown, failed };
    // The user's answer; the first one wins. failed: the key could not be stored (error set).
    decision decide(const QString &id, bool allow, QString &error);

    // Drops what has expired; also once a second by itself.
    void sweep();

signals:
    void requested(const QString &id, const QString &app, const QString &address, bool replaces);
    // outcome: "allowed", "denied" or "expired".
    void decided(const QString &id, const QString &app, const QString &outcome);

private:
    struct request {
        QString id;
        QByteArray token;
        QString app;
        QString address;
        QString client; // the address's group, for the bounds
        qint64 opened;
        qint64 polled;
        bool allowed = false;
        QByteArray key; // once allowed, until the app has it
    };
    static bool goodName(const QString &app);
    int find(const QByteArray &token) const;
    bool hasKey(const QString &app) const;

    appKeys &keys;
    steadyClock clock;
    QList<request> requests;
    // When each client last opened one, for the rate.
    QHash<QString, qint64> lastOpened;
    QTimer sweeper;
};
