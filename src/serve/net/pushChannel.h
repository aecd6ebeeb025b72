// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "serve/net/pushAdmission.h"

#include <QByteArray>
#include <QMutex>

#include <atomic>
#include <deque>
#include <memory>
#include <vector>

class sessionStore;
struct lws;
struct lws_context;

// The push channel at /sockjs/websocket, on the HTTP server's loop thread: the library does the
// WebSocket, this keeps the sockets. Each gets "connected" on open and, once it has offered a
// live session, the state once a second (or every N-th second, as it asks) and the job's events.
// Who may stay is pushAdmission's: a socket without a valid auth in time is closed, as is one
// that gives way to a newcomer. One that reads too slowly is dropped.
class pushChannel {
public:
    static constexpr int largestQueue = 64;
    static constexpr qint64 largestQueueBytes = 1024 * 1024;
    static constexpr int largestIncoming = 4096;
    static constexpr int sendBufferBytes = 16 * 1024;

    explicit pushChannel(sessionStore &sessions);
    ~pushChannel();

    // Who hears a message.
    enum class kind {
        tick,     // the state: every authenticated socket, counted against its throttle
        event,    // the job's turns: every authenticated socket
        managers, // the apps' requests: the sockets of the main key alone, not of an app's own
    };
    // From any thread: a message for the authenticated sockets.
    void post(lws_context *context, const QByteArray &message, kind to);
    // From any thread: whether any socket is authenticated, so that a state is worth building.
    bool hasListeners() const { return listeners > 0; }
    // On the loop's thread, once woken: queues what was posted.
    void deliver();
    // The library's callback for the channel's protocol, on the loop's thread.
    int onEvent(lws *wsi, int reason, void *user, void *in, size_t length);

private:
    struct socket;
    struct sweepTimer;
    void enqueue(socket &to, const QByteArray &message);
    // Closes the sockets named, on the loop's next turn.
    void close(const std::vector<quint64> &ids);
    // Closes the sockets late to authenticate, and looks again in a second while any waits.
    void sweep(lws_context *context);
    int receive(lws *wsi, socket &from, const char *data, size_t length);
    int writeNext(lws *wsi, socket &to);

    sessionStore &sessions;
    pushAdmission admission;
    std::unique_ptr<sweepTimer> timer;
    quint64 lastId = 0;
    std::vector<socket *> sockets;
    std::atomic<int> listeners{0};
    QMutex postedLock;
    std::vector<std::pair<QByteArray, kind>> posted;
};
