// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <clock/steadyClock.h>

#include <QtGlobal>

// Whether one connection's request is coming too slowly to keep its place: the head has one
// deadline from its first byte, never restarted; a body must keep an average rate once its first
// seconds are over. Time the server itself stopped reading (its writer behind) is not the
// client's and is left out. An idle connection between requests is never slow, but it keeps its
// place only so long: farm managers pool their connections, and a pool's turn comes within it.
class requestPace {
public:
    static constexpr qint64 headMs = 10000;
    static constexpr qint64 bodyGraceMs = 10000;
    static constexpr qint64 bodyBytesPerSecond = 1024;
    static constexpr qint64 keepAliveMs = 75000;

    explicit requestPace(const steadyClock &clock);

    // The first byte of a head arrived.
    void headBegins();
    // The head is complete; a body follows.
    void bodyBegins();
    void bodyReceived(qint64 bytes);
    // The server stops or resumes reading the body.
    void hold(bool held);
    // The request is answered: the connection is idle again. A new one starts idle.
    void idle();

    bool inHead() const { return state == phase::head; }
    bool midRequest() const { return state != phase::idle; }
    bool tooSlow() const;
    // When the connection last became idle; meaningful only while it is.
    qint64 idleSinceMs() const { return since; }
    // Idle past the keep-alive: its place goes back.
    bool idleTooLong() const;

private:
    enum class phase { idle, head, body };
    // The body's time so far, without the time held.
    qint64 bodyMs() const;

    steadyClock clock;
    phase state = phase::idle;
    qint64 since = 0;
    qint64 heldSince = -1;
    qint64 heldMs = 0;
    qint64 received = 0;
};
