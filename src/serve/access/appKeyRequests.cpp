// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/access/appKeyRequests.h"

#include "serve/access/appKeys.h"
#include "serve/access/peerGroup.h"

#include <algorithm>
#include <sys/random.h>

namespace {

// bytes random bytes as hex; empty when the system has none to give.
QByteArray randomHex(int bytes) {
    // An empty result tells open() that no request can be made.
    QByteArray bits(bytes, '\0');
    if (getrandom(bits.data(), size_t(bytes), 0) != ssize_t(bytes)) {
        return QByteArray();
    }
    return bits.toHex();
}

// Every byte compared, whatever the lengths.
bool sameToken(const QByteArray &offered, const QByteArray &token) {
    // The loop always runs token.size() times, and a shorter offer is padded with '\0' for the
    // comparison.
    unsigned char difference = offered.size() == token.size() ? 0 : 1;
    for (int i = 0; i < token.size(); ++i) {
        const char byte = i < offered.size() ? offered[i] : '\0';
        difference |= static_cast<unsigned char>(byte ^ token[i]);
    }
    return difference == 0;
}

} // namespace

appKeyRequests::appKeyRequests(appKeys &keys, steadyClock clock, QObject *parent)
    : QObject(parent), keys(keys), clock(std::move(clock)) {
    // The timer fires sweep every 1000 ms, so requests expire even when nobody calls in.
    connect(&sweeper, &QTimer::timeout, this, &appKeyRequests::sweep);
    sweeper.start(1000);
}

bool appKeyRequests::goodName(const QString &app) {
    // Length is counted in code points, so a character outside the BMP counts once. A name of only
    // whitespace, or one with a control character such as tab or newline, or with a lone
    // surrogate, is refused.
    const QVector<uint> characters = app.toUcs4();
    if (characters.isEmpty() || characters.size() > longestName || app.trimmed().isEmpty()) {
        return false;
    }
    for (const uint c : characters) {
        if (QChar::category(c) == QChar::Other_Control ||
            QChar::category(c) == QChar::Other_Surrogate) {
            return false;
        }
    }
    return true;
}

appKeyRequests::opening appKeyRequests::open(const QString &app, const QString &address,
                                             QByteArray &token) {
    // Sweeping first means stale rate entries and expired requests no longer block the new
    // request.
    sweep();
    if (!goodName(app)) {
        return opening::badName;
    }
    const qint64 t = clock.nowMs();
    const QString client = peerGroup::of(address);
    // For example, a request opened at t=1000 blocks the same client at 9000 but not at 11000. A
    // bad name is rejected before this check, so it uses no rate slot.
    if (lastOpened.contains(client) && t - lastOpened.value(client) < rateMs) {
        return opening::tooSoon;
    }
    // Only undecided requests count here. An allowed one that has not been collected yet does not
    // block a new request.
    if (std::any_of(requests.cbegin(), requests.cend(),
                    [&client](const request &r) { return !r.allowed && r.client == client; })) {
        return opening::waitingAlready;
    }
    const auto waitingNow = std::count_if(requests.cbegin(), requests.cend(),
                                          [](const request &r) { return !r.allowed; });
    if (waitingNow >= largestPending) {
        return opening::full;
    }
    // The id is 16 hex characters and the token 64. opened and polled both start at t.
    request fresh{randomHex(8), randomHex(32), app, address, client, t, t, false, {}};
    if (fresh.id.isEmpty() || fresh.token.isEmpty()) {
        return opening::full;
    }
    // The rate entry is recorded only for a request that was actually made.
    lastOpened.insert(client, t);
    requests.append(fresh);
    token = fresh.token;
    emit requested(fresh.id, app, address, hasKey(app));
    return opening::made;
}

bool appKeyRequests::hasKey(const QString &app) const {
    const QList<appKeys::app> known = keys.list();
    return std::any_of(known.cbegin(), known.cend(),
                       [&app](const appKeys::app &a) { return a.name == app; });
}

// The loop does not stop at the first match, so its time does not depend on where the match sits.
// When tokens repeat, the last match wins.
int appKeyRequests::find(const QByteArray &token) const {
    int found = -1;
    for (int i = 0; i < requests.size(); ++i) {
        if (sameToken(token, requests[i].token)) {
            found = i;
        }
    }
    return found;
}

appKeyRequests::answer appKeyRequests::poll(const QByteArray &token, QByteArray &key) {
    sweep();
    const int i = find(token);
    if (i < 0) {
        return answer::gone;
    }
    request &r = requests[i];
    if (!r.allowed) {
        // Each poll of a pending request resets the pollMs countdown that sweep checks.
        r.polled = clock.nowMs();
        return answer::pending;
    }
    key = r.key;
    // The key is handed out once and the request removed, so any later poll with that token gets
    // gone.
    requests.removeAt(i);
    return answer::allowed;
}

QList<appKeyRequests::waiting> appKeyRequests::pending() {
    sweep();
    const qint64 t = clock.nowMs();
    QList<waiting> result;
    for (const request &r : requests) {
        if (!r.allowed) {
            // leftMs is clamped at 0. For example, opened at 0 and asked at 240000 gives 60000.
            result.append(
                {r.id, r.app, r.address, qMax<qint64>(r.opened + decideMs - t, 0), hasKey(r.app)});
        }
    }
    // Asked about last: allowing one takes a key from an app that works.
    std::stable_partition(result.begin(), result.end(),
                          [](const waiting &w) { return !w.replaces; });
    return result;
}

appKeyRequests::decision appKeyRequests::decide(const QString &id, bool allow, QString &error) {
    sweep();
    for (int i = 0; i < requests.size(); ++i) {
        request &r = requests[i];
        // An already allowed request is skipped, so a second decision on it returns unknown.
        if (r.id != id || r.allowed) {
            continue;
        }
        // app is copied because removeAt invalidates r.
        const QString app = r.app;
        if (!allow) {
            requests.removeAt(i);
            emit decided(id, app, QStringLiteral("denied"));
            return decision::done;
        }
        const QByteArray key = keys.allow(app, error);
        // When the key cannot be stored, the request stays undecided, so it can be decided again.
        if (key.isEmpty()) {
            return decision::failed;
        }
        r.allowed = true;
        r.key = key;
        emit decided(id, app, QStringLiteral("allowed"));
        return decision::done;
    }
    return decision::unknown;
}

void appKeyRequests::sweep() {
    const qint64 t = clock.nowMs();
    for (auto it = lastOpened.begin(); it != lastOpened.end();) {
        // A client's rate entry is dropped once rateMs has passed since it last opened a request.
        it = t - it.value() >= rateMs ? lastOpened.erase(it) : std::next(it);
    }
    for (int i = 0; i < requests.size();) {
        const request &r = requests[i];
        // A request is kept while it was polled within pollMs and is either allowed or still
        // within decideMs of being opened. An allowed request therefore only expires when its app
        // stops polling.
        if (t - r.polled <= pollMs && (r.allowed || t - r.opened <= decideMs)) {
            ++i;
            continue;
        }
        // These fields are copied out because removeAt invalidates r.
        const QString id = r.id;
        const QString app = r.app;
        const bool wasPending = !r.allowed;
        const QByteArray key = r.key;
        requests.removeAt(i);
        if (wasPending) {
            emit decided(id, app, QStringLiteral("expired"));
            continue;
        }
        // Allowed, but the app never came for it: a key that nobody holds is not kept.
        QString error;
        // Any error from forget is discarded, and the request is gone either way.
        keys.forget(key, error);
    }
}
