// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "serve/pushChannel.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

class incomingJob;
class jobLibrary;
class requestGate;
class sessionStore;
struct lws;
struct lws_context;

// One request that passed the gate, for the Qt side.
struct httpRequest {
    quint64 id = 0;
    QByteArray method;
    QString path;       // decoded, without the query
    QByteArray host;    // the Host header, for the URLs in the answer
    QString peer;       // the client's address
    QString app;        // the app whose own key came; empty for the main key or none
    QByteArray body;    // a small JSON body
    QByteArray passive; // the query's passive=, decoded by the library; empty when absent
    bool upload = false;
    // For an upload: the whole file, not yet committed; dropped, it leaves nothing.
    std::shared_ptr<incomingJob> incoming;
    QString name;
    qint64 size = 0;
    bool print = false;
    bool select = false;
};

struct httpAnswer {
    int status = 200;
    QByteArray body; // JSON unless contentType says otherwise; empty for 204
    QByteArray contentType = "application/json";
    QByteArray location;
    // More headers, as name (with its colon) and value.
    std::vector<std::pair<QByteArray, QByteArray>> headers;

    static httpAnswer json(int status, const QJsonObject &body);
    // {"error": reason}, as the clients read a refusal.
    static httpAnswer error(int status, const QString &reason);
    static httpAnswer noContent();
};

// The HTTP server: libwebsockets' loop on a thread of its own. Headers are checked by the gate
// there, uploads stream into the library there, and every request that passes goes to the Qt
// side through a queued call; the answer comes back through answer(), which wakes the loop.
class httpServer {
public:
    using handler = std::function<void(const httpRequest &)>;

    // handle runs on receiver's thread.
    httpServer(const requestGate &gate, const jobLibrary &library, sessionStore &sessions,
               QObject *receiver, handler handle);
    ~httpServer();

    // Takes the listening sockets (listenSockets) and starts the loop on them; false with error
    // set when it cannot.
    bool start(std::vector<int> listening, QString &error);
    // Stops accepting, drops every open connection (and the uploads in them) and ends the loop.
    void stop();
    // From any thread.
    void answer(quint64 id, const httpAnswer &what);
    // From any thread: a message for the push channel's sockets (see pushChannel::post).
    void push(const QByteArray &message, pushChannel::kind to);
    bool hasListeners() const { return channel.hasListeners(); }

    // A body that stops for this long is dropped.
    static constexpr int idleSeconds = 15;
    // An idle keep-alive connection stays open this long: farm managers pool them.
    static constexpr int keepAliveSeconds = 75;
    // Open connections at most; at the bound a newcomer takes the place of the longest idle one.
    static constexpr int largestConnections = 64;
    static constexpr qint64 largestJob = 0xffffffffLL;

    // The library's callback, on the loop's thread.
    int onEvent(lws *wsi, int reason, void *user, void *in, size_t length);
    int onPushEvent(lws *wsi, int reason, void *user, void *in, size_t length);
    int onListenEvent(lws *wsi, int reason);

private:
    struct exchange;
    struct connection {
        lws *wsi = nullptr;
        std::chrono::steady_clock::time_point idleSince;
        quint64 receivedWhenIdle = 0; // bytes from the peer then: more is a request begun
        bool busy = false;            // a request under way
        bool push = false;            // a socket of the push channel, never idle
        bool closing = false;         // given up for a newcomer
    };
    connection *connectionOf(lws *wsi);
    void acceptOne(lws *listener);
    connection *longestIdle();
    void pauseListening(bool pause);
    int beginRequest(lws *wsi, exchange *&slot, const char *uri);
    int onBodyComplete(lws *wsi, exchange &current);
    int serveDownload(lws *wsi, exchange &current);
    void dispatch(lws *wsi, exchange &current, httpRequest request);
    // Writes the whole answer; returns -1 when the connection closes after it.
    int writeAnswer(lws *wsi, exchange &current, const httpAnswer &what, bool closeAfter);
    void deliverAnswers();
    void endExchange(exchange *&slot);

    const requestGate &gate;
    const jobLibrary &library;
    QObject *receiver;
    handler handle;
    pushChannel channel;
    lws_context *context = nullptr;
    std::thread loop;
    std::atomic<bool> stopping{false};
    quint64 lastId = 0;
    std::vector<std::pair<quint64, lws *>> waiting;
    // On the loop's thread.
    std::vector<connection> connections;
    std::vector<lws *> listeners;
    bool paused = false;

    QMutex answersLock;
    std::vector<std::pair<quint64, httpAnswer>> answers;
};
