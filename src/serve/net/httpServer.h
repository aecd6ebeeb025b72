// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "serve/net/pushChannel.h"
#include "serve/net/requestPace.h"

#include <clock/steadyClock.h>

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

class diskWriter;
class incomingJob;
class jobLibrary;
class requestGate;
class sessionStore;
struct lws;
struct lws_context;
struct lws_sorted_usec_list;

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
// there; uploads are handed to a writer thread of their own (the loop never touches the disk);
// every request that passes goes to the Qt side through a queued call, and the answer comes back
// through answer(), which wakes the loop.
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

    // The library's own bound on a connection that stops (the request's pace has its own rules).
    static constexpr int idleSeconds = 15;
    // Open connections at most; at the bound a newcomer takes the place of the longest idle one.
    // Each has a header table of its own when it needs one.
    static constexpr int largestConnections = 512;
    // Connections from one address (an IPv6 one by its /64) mid-request at once; past it, the
    // address's newest is closed.
    static constexpr int largestPerAddress = 32;
    // A head longer than this is answered 431.
    static constexpr int largestHead = 8192;
    // The library's table for one head: twice the bound, so that a head just over it is read
    // whole and answered. One table for each of the 2 * 512 it may hand out: 16 MiB at most.
    static constexpr int headTable = 2 * largestHead;
    static constexpr qint64 largestJob = 0xffffffffLL;

    // The library's callback, on the loop's thread.
    int onEvent(lws *wsi, int reason, void *user, void *in, size_t length);
    int onPushEvent(lws *wsi, int reason, void *user, void *in, size_t length);
    int onListenEvent(lws *wsi, int reason);

private:
    struct exchange;
    struct connection {
        explicit connection(const steadyClock &clock) : pace(clock) {}
        lws *wsi = nullptr;
        QByteArray address;           // the peer's, an IPv6 one cut to its /64
        quint64 receivedWhenIdle = 0; // bytes from the peer then: more is a request begun
        requestPace pace;
        bool busy = false;    // a request under way
        bool push = false;    // a socket of the push channel, never idle
        bool closing = false; // given up for a newcomer, or too slow
    };
    connection *connectionOf(lws *wsi);
    void acceptOne(lws *listener);
    connection *longestIdle();
    void pauseListening(bool pause);
    // Once a second: heads begun, their bound per address, requests too slow to keep, and idle
    // connections past their keep-alive.
    struct sweepTimer;
    static void onSweep(lws_sorted_usec_list *timer);
    void sweepConnections();
    // Marks a head begun; false when it is one too many for its address.
    bool headBegins(connection &c);
    void closeSoon(connection &c);
    // What an upload may still take: free space less what the uploads under way reserved; -1
    // when unknown.
    qint64 available() const;
    // On a wake-up: the writer's news for each upload.
    void checkUploads();
    void refreshFreeSpace();
    void answerSoon(lws *wsi, exchange &current, const httpAnswer &what, bool closeAfter);
    int beginRequest(lws *wsi, exchange *&slot, const char *uri);
    static httpRequest requestOf(const exchange &current);
    int onBody(lws *wsi, exchange &current, const char *data, size_t length);
    int onBodyComplete(lws *wsi, exchange &current);
    // The upload's body and its file are both complete: the request goes to the Qt side.
    void uploadComplete(lws *wsi, exchange &current);
    int serveDownload(lws *wsi, exchange &current);
    int writeDownload(lws *wsi, exchange &current);
    void checkDownloads();
    void dispatch(lws *wsi, exchange &current, httpRequest request);
    // Writes the whole answer; returns -1 when the connection closes after it.
    int writeAnswer(lws *wsi, exchange &current, const httpAnswer &what, bool closeAfter);
    void deliverAnswers();
    void endExchange(exchange *&slot);

    const requestGate &gate;
    const jobLibrary &library;
    steadyClock clock;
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
    std::vector<exchange *> uploads;
    std::vector<exchange *> downloads;
    std::unique_ptr<sweepTimer> sweep;
    bool refreshing = false;
    std::unique_ptr<diskWriter> writer;
    std::atomic<qint64> freeBytes{-1};
    std::atomic<bool> refreshed{false};
    // The loop's context, for the writer's wake-ups; null once it ends.
    QMutex wakeLock;
    lws_context *wakeContext = nullptr;

    QMutex answersLock;
    std::vector<std::pair<quint64, httpAnswer>> answers;
};
