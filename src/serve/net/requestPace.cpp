// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/net/requestPace.h"

// since is set at once, so a new connection's idle time counts from its creation.
requestPace::requestPace(const steadyClock &clock) : clock(clock), since(clock.nowMs()) {}

void requestPace::headBegins() {
    // Only the first byte of a head sets the deadline, so later bytes never restart it.
    if (state == phase::idle) {
        state = phase::head;
        since = clock.nowMs();
    }
}

void requestPace::bodyBegins() {
    state = phase::body;
    since = clock.nowMs();
    // The held time resets here, so holds from an earlier request never shorten this body's time.
    heldSince = -1;
    heldMs = 0;
    received = 0;
}

void requestPace::bodyReceived(qint64 bytes) {
    received += bytes;
}

void requestPace::hold(bool held) {
    // Only changes of state count; a repeated hold(true) keeps the first start time.
    if (held && heldSince < 0) {
        heldSince = clock.nowMs();
    } else if (!held && heldSince >= 0) {
        heldMs += clock.nowMs() - heldSince;
        heldSince = -1;
    }
}

void requestPace::idle() {
    state = phase::idle;
    since = clock.nowMs();
    heldSince = -1;
}

qint64 requestPace::bodyMs() const {
    const qint64 now = clock.nowMs();
    // Finished holds are subtracted, and so is a hold still in progress, up to now.
    return now - since - heldMs - (heldSince >= 0 ? now - heldSince : 0);
}

bool requestPace::tooSlow() const {
    switch (state) {
    case phase::head:
        return clock.nowMs() - since >= headMs;
    case phase::body: {
        const qint64 elapsed = bodyMs();
        // After 20 s of body time at least 20480 bytes are needed; 15000 is too slow. Multiplying
        // avoids dividing by the time.
        return elapsed > bodyGraceMs && received * 1000 < bodyBytesPerSecond * elapsed;
    }
    case phase::idle:
        break;
    }
    return false;
}

bool requestPace::idleTooLong() const {
    // Strictly over 75 s, so exactly 75 s idle still keeps the connection.
    return state == phase::idle && clock.nowMs() - since > keepAliveMs;
}
