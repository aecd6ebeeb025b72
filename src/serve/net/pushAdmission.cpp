// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/net/pushAdmission.h"

#include "serve/access/peerGroup.h"

#include <QHash>

#include <algorithm>

// The clock is held by value and read on every admission, so tests can pass one whose time they
// control.
pushAdmission::pushAdmission(steadyClock clock) : clock(std::move(clock)) {}

// A null client counts the waiting sockets of every client, which is how admit checks the overall
// bound of 16.
int pushAdmission::waiting(const QString &client) const {
    return int(std::count_if(places.cbegin(), places.cend(), [&client](const place &p) {
        return !p.authenticated && (client.isNull() || p.client == client);
    }));
}

std::vector<pushAdmission::place>::iterator pushAdmission::oldestWaiting(const QString &client) {
    return std::find_if(places.begin(), places.end(), [&client](const place &p) {
        return !p.authenticated && (client.isNull() || p.client == client);
    });
}

std::vector<quint64> pushAdmission::admit(quint64 id, const QString &address) {
    // Late sockets are removed first, so they free room before any live waiter is pushed out, and
    // their ids go back to the caller along with any that give way.
    std::vector<quint64> giveWay = expired();
    const QString client = peerGroup::of(address);
    // Reaching the bound means this client has at least one waiting place, so oldestWaiting finds
    // one and the erase is valid; with four waiting from one /64, a fifth pushes out the first of
    // them.
    if (waiting(client) >= largestWaitingPerClient) {
        const auto oldest = oldestWaiting(client);
        giveWay.push_back(oldest->id);
        places.erase(oldest);
    } else if (waiting(QString()) >= largestWaiting) {
        // Of the client that holds the most, so that a client with one socket waiting is the
        // last to lose it.
        QHash<QString, int> held;
        QString most;
        for (const place &p : places) {
            // The choice changes only when a count passes the current leader's, so on a tie the
            // client that reached it first stays chosen: waiting A, B, A, B picks A.
            if (!p.authenticated && ++held[p.client] > held.value(most)) {
                most = p.client;
            }
        }
        const auto oldest = oldestWaiting(most);
        giveWay.push_back(oldest->id);
        places.erase(oldest);
    }
    // Appending keeps places in arrival order, which is what makes oldestWaiting's first match the
    // oldest.
    places.push_back({id, client, clock.nowMs(), false});
    return giveWay;
}

bool pushAdmission::authenticate(quint64 id) {
    const auto found =
        std::find_if(places.begin(), places.end(), [id](const place &p) { return p.id == id; });
    if (found == places.end()) {
        return false;
    }
    // A socket that authenticates again keeps its place without being counted a second time.
    if (found->authenticated) {
        return true;
    }
    const auto holders = std::count_if(places.cbegin(), places.cend(),
                                       [](const place &p) { return p.authenticated; });
    // Only authenticated places count toward this bound of 32; waiting places never take from it,
    // nor waiting ones from it.
    if (holders >= largestAuthenticated) {
        return false;
    }
    found->authenticated = true;
    return true;
}

void pushAdmission::leave(quint64 id) {
    // An unknown id, for instance one already expired or already given way, removes nothing.
    places.erase(
        std::remove_if(places.begin(), places.end(), [id](const place &p) { return p.id == id; }),
        places.end());
}

std::vector<quint64> pushAdmission::expired() {
    const qint64 t = clock.nowMs();
    std::vector<quint64> late;
    for (auto it = places.begin(); it != places.end();) {
        // Authenticated places never expire; one opened at 1000 ms is expired at 6000 ms, since
        // the 5000 ms test includes equality.
        if (!it->authenticated && t - it->opened >= authMs) {
            late.push_back(it->id);
            it = places.erase(it);
        } else {
            ++it;
        }
    }
    return late;
}
