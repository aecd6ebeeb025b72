// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <clock/steadyClock.h>

#include <vector>

// Who holds a place on the push channel. A socket that has not authenticated yet has 5 s to, and
// such sockets have bounds of their own, per client (an IPv6 one by its /64) and in all: when one
// is full, the oldest of that client, or of the client holding the most, gives way to the
// newcomer. So sockets that never authenticate cannot keep a key holder out, whose own socket is
// unauthenticated for its first moments too. Authenticated sockets, key holders alone, have
// their bound apart. Sockets are named by an id of the caller's.
class pushAdmission {
public:
    static constexpr int largestWaiting = 16;
    static constexpr int largestWaitingPerClient = 4;
    static constexpr int largestAuthenticated = 32;
    static constexpr qint64 authMs = 5 * 1000;

    explicit pushAdmission(steadyClock clock = {});

    // A newcomer from address; returns the sockets that give way to it.
    std::vector<quint64> admit(quint64 id, const QString &address);
    // false: the authenticated bound is full, and the socket goes.
    bool authenticate(quint64 id);
    void leave(quint64 id);
    // The sockets that did not authenticate in time; they go.
    std::vector<quint64> expired();

private:
    struct place {
        quint64 id;
        QString client;
        qint64 opened;
        bool authenticated;
    };
    // The oldest unauthenticated socket of client; of any client when client is null.
    std::vector<place>::iterator oldestWaiting(const QString &client);
    int waiting(const QString &client) const;

    steadyClock clock;
    std::vector<place> places; // in the order they came
};
