// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/net/httpServer.h"

#include "serve/access/requestGate.h"
#include "serve/access/routeTable.h"
#include "serve/net/requestLog.h"
#include "serve/store/diskWriter.h"
#include "serve/store/jobLibrary.h"
#include "serve/store/jobReader.h"
#include "serve/store/jobStream.h"
#include "serve/store/uploadReceiver.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>

#include <libwebsockets.h>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstddef>
#include <linux/tcp.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A JSON body beyond this is no command of this API.
constexpr qint64 largestCommand = 64 * 1024;

// lws_hdr_total_length excludes the terminator, so the buffer has one more byte for the NUL that
// lws_hdr_copy writes. The result is resized to the copied count, or to empty when the copy fails.
QByteArray header(lws *wsi, lws_token_indexes token) {
    const int length = lws_hdr_total_length(wsi, token);
    if (length <= 0) {
        return QByteArray();
    }
    QByteArray value(length + 1, '\0');
    const int copied = lws_hdr_copy(wsi, value.data(), length + 1, token);
    value.resize(copied > 0 ? copied : 0);
    return value;
}

// The value is read into a 256-byte stack buffer, and the returned pointer is copied into the
// QByteArray before that buffer goes out of scope. An absent argument gives an empty result.
QByteArray urlArgument(lws *wsi, const char *nameAndEquals) {
    char value[256];
    const char *found = lws_get_urlarg_by_name(wsi, nameAndEquals, value, int(sizeof value));
    return found ? QByteArray(found) : QByteArray();
}

// The name includes its colon, as the custom-header calls take it; "x-api-key:" passes a length of
// 10.
QByteArray customHeader(lws *wsi, const char *name) {
    const int nameLength = int(strlen(name));
    const int length = lws_hdr_custom_length(wsi, name, nameLength);
    if (length <= 0) {
        return QByteArray();
    }
    QByteArray value(length + 1, '\0');
    const int copied = lws_hdr_custom_copy(wsi, value.data(), length + 1, name, nameLength);
    value.resize(copied > 0 ? copied : 0);
    return value;
}

// The head's length as the library holds it: every header it knows, and the custom one read
// here. The header names and line ends are not kept, so a head is a little longer than this.
int headLength(lws *wsi) {
    // Negative lengths for absent headers count as 0.
    int length = 0;
    for (int token = 0; token < int(WSI_TOKEN_COUNT); ++token) {
        length += std::max(0, lws_hdr_total_length(wsi, lws_token_indexes(token)));
    }
    // The 10 is the length of "x-api-key:", the one custom header read elsewhere in this file.
    return length + std::max(0, lws_hdr_custom_length(wsi, "x-api-key:", 10));
}

// What the peer has sent on this socket so far, as the kernel counts it; the library gathers
// headers out of sight, so this tells a request begun on an idle connection. ~0 when unknown.
quint64 bytesReceived(lws *wsi) {
    // A kernel may fill in a shorter tcp_info, so the length check makes sure that
    // tcpi_bytes_received was actually written.
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(lws_get_socket_fd(wsi), IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
        // Two unknown readings compare equal, so an unknown count never looks like a head begun.
        return ~quint64(0);
    }
    return info.tcpi_bytes_received;
}

// Whom a connection counts against: an IPv4 address whole, an IPv6 one by its /64 (what one
// home or host is given), an IPv4 one mapped into IPv6 as itself.
QByteArray addressOf(const sockaddr_storage &peer) {
    // An IPv4 key is the four address bytes.
    if (peer.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(peer);
        return QByteArray(reinterpret_cast<const char *>(&v4.sin_addr), sizeof v4.sin_addr);
    }
    if (peer.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(peer);
        const auto *bytes = reinterpret_cast<const char *>(&v6.sin6_addr);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            // Bytes 12 to 15 of a mapped address are the IPv4 address, so such a peer shares its
            // key with the same peer on a plain IPv4 socket.
            return QByteArray(bytes + 12, 4);
        }
        // The first eight bytes are the /64 prefix; with the '6' the key is nine bytes long.
        return QByteArray(bytes, 8) + '6';
    }
    // Every peer of any other family gets the same empty key.
    return QByteArray();
}

// onPushEvent compares the upgrade's GET URI with this path exactly, so a query string or any
// other path is refused.
constexpr char pushRoute[] = "/sockjs/websocket";
const QLatin1String downloadsRoute("/downloads/files/local/");

} // namespace

// Compact JSON, with no content type set here.
httpAnswer httpAnswer::json(int status, const QJsonObject &body) {
    httpAnswer what;
    what.status = status;
    what.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    return what;
}

// The body is {"error": reason} with the given status.
httpAnswer httpAnswer::error(int status, const QString &reason) {
    return json(status, {{QStringLiteral("error"), reason}});
}

// Has an empty body, so writeAnswer adds no Content-Type header, only a zero Content-Length.
httpAnswer httpAnswer::noContent() {
    httpAnswer what;
    what.status = 204;
    return what;
}

// Owned through a unique_ptr, so the timer's address stays fixed while the library holds it
// scheduled; onSweep casts that address back to reach server.
struct httpServer::sweepTimer {
    lws_sorted_usec_list_t timer; // first: the library hands back its address
    httpServer *server = nullptr;
};

// One request on one connection. Its pointer lives in the library's per-connection user space,
// which is sized for a pointer. beginRequest makes it, and endExchange deletes it.
struct httpServer::exchange {
    quint64 id = 0;
    QByteArray method;
    QString path;
    QByteArray host;
    QString peer;
    QString app;
    QByteArray passive;
    QByteArray body;
    lws *wsi = nullptr;
    qint64 length = 0; // the body's, as its Content-Length said
    std::unique_ptr<uploadReceiver> upload;
    std::shared_ptr<jobReader> download; // open once answered
    bool headSent = false;
    bool held = false;     // the socket is not read while the writer is behind
    bool bodyDone = false; // the whole body arrived; the writer may still be at it
    httpAnswer ready;
    bool hasAnswer = false;
    bool closeAfter = false;
};

httpServer::httpServer(const requestGate &gate, const jobLibrary &library, sessionStore &sessions,
                       QObject *receiver, handler handle)
    : gate(gate), library(library), receiver(receiver), handle(std::move(handle)),
      channel(sessions), sweep(std::make_unique<sweepTimer>()) {
    // Set once here, because onSweep finds the server only through the timer.
    sweep->server = this;
}

httpServer::~httpServer() {
    // Joins the loop thread, so no callback can reach this object once it is destroyed.
    stop();
}

static int serverCallback(lws *wsi, lws_callback_reasons reason, void *user, void *in,
                          size_t length) {
    // The context's user pointer is this server, set in start. Without it, the library's default
    // HTTP handling answers.
    auto *server = static_cast<httpServer *>(lws_context_user(lws_get_context(wsi)));
    if (!server) {
        return lws_callback_http_dummy(wsi, reason, user, in, length);
    }
    return server->onEvent(wsi, int(reason), user, in, length);
}

static int listenCallback(lws *wsi, lws_callback_reasons reason, void *user, void *in,
                          size_t length) {
    auto *server = static_cast<httpServer *>(lws_context_user(lws_get_context(wsi)));
    if (!server) {
        return lws_callback_http_dummy(wsi, reason, user, in, length);
    }
    return server->onListenEvent(wsi, int(reason));
}

static int pushCallback(lws *wsi, lws_callback_reasons reason, void *user, void *in,
                        size_t length) {
    auto *server = static_cast<httpServer *>(lws_context_user(lws_get_context(wsi)));
    if (!server) {
        return lws_callback_http_dummy(wsi, reason, user, in, length);
    }
    return server->onPushEvent(wsi, int(reason), user, in, length);
}

bool httpServer::start(std::vector<int> listening, QString &error) {
    // The per-connection user size of "http" holds one exchange pointer, and "push" reads messages
    // of up to pushChannel::largestIncoming. "listen" serves the adopted listening descriptors,
    // which the library handles as raw files. The null entry ends the table.
    static const lws_protocols protocols[] = {
        {"http", serverCallback, sizeof(exchange *), 64 * 1024, 0, nullptr, 0},
        {"push", pushCallback, sizeof(void *), pushChannel::largestIncoming, 0, nullptr, 0},
        {"listen", listenCallback, 0, 0, 0, nullptr, 0},
        {nullptr, nullptr, 0, 0, 0, nullptr, 0},
    };
    // An upgrade that names no protocol, as the managers' clients send it, is the push channel's.
    static const lws_protocol_vhost_options pushDefault{nullptr, nullptr, "default", "1"};
    // Protocol options for "push": its "default" option makes it the protocol for websocket
    // upgrades that name none.
    static const lws_protocol_vhost_options pushOptions{nullptr, &pushDefault, "push", ""};
    // Only errors from the library are logged.
    lws_set_log_level(LLL_ERR, nullptr);
    lws_context_creation_info info{};
    // The library binds an address it cannot match to an interface to the wildcard, so the
    // sockets are ours, bound already; the loop accepts on them.
    info.port = CONTEXT_PORT_NO_LISTEN_SERVER;
    info.protocols = protocols;
    info.pvo = &pushOptions;
    info.user = this;
    // Bounded: connections, the headers of each, and the time a client takes to send them. The
    // table holds the listeners, the loop's own wake-up, the connections and one given up for a
    // newcomer that closes on the next turn of the loop.
    info.fd_limit_per_thread = unsigned(2 * largestConnections + 2 * int(listening.size()) + 4);
    info.max_http_header_pool = unsigned(2 * largestConnections);
    info.max_http_header_data = headTable;
    info.timeout_secs = idleSeconds;
    // The sweep closes an idle connection past its keep-alive; the library's bound only backs it.
    info.keepalive_timeout = int(requestPace::keepAliveMs / 1000) + 5;
    // The loop's one receive buffer: an upload's body arrives in reads of up to this much.
    info.pt_serv_buf_size = 512 * 1024;
    info.server_string = "usbprint-serve";
    // The context has no listener of its own; the sockets already bound are adopted below.
    context = lws_create_context(&info);
    lws_vhost *vhost = context ? lws_get_vhost_by_name(context, "default") : nullptr;
    // Each adopted descriptor is erased from listening, so if an adoption fails and the loop
    // breaks, listening still holds exactly those never handed over.
    for (auto it = listening.begin(); vhost && it != listening.end(); it = listening.erase(it)) {
        lws_sock_file_fd_type descriptor;
        descriptor.filefd = *it;
        lws *listener = lws_adopt_descriptor_vhost(vhost, LWS_ADOPT_RAW_FILE_DESC, descriptor,
                                                   "listen", nullptr);
        if (!listener) {
            break;
        }
        listeners.push_back(listener);
    }
    // The descriptors still in listening are closed here; a context without every listener counts
    // as a failed start.
    if (!context || !listening.empty()) {
        for (const int socket : listening) {
            close(socket);
        }
        if (context) {
            lws_context_destroy(context);
            context = nullptr;
        }
        listeners.clear();
        error = QStringLiteral("cannot start the HTTP server's loop");
        return false;
    }
    stopping = false;
    freeBytes = library.freeSpace();
    {
        // Set under wakeLock, since the writer's thread reads it to wake the loop.
        QMutexLocker hold(&wakeLock);
        wakeContext = context;
    }
    sweep->timer = {};
    // The first sweep runs one second after start, and onSweep schedules each next one.
    lws_sul_schedule(context, 0, &sweep->timer, onSweep, LWS_US_PER_SEC);
    // All library calls happen on this thread, except lws_cancel_service, which wakes the loop
    // from other threads.
    loop = std::thread([this] {
        // Stop signals belong to the main thread.
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGINT);
        sigaddset(&blocked, SIGTERM);
        sigaddset(&blocked, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        // Made here, the writer's thread keeps them blocked too.
        writer = std::make_unique<diskWriter>([this] {
            QMutexLocker hold(&wakeLock);
            if (wakeContext) {
                lws_cancel_service(wakeContext);
            }
        });
        // stop() sets stopping and then cancels the wait, so lws_service returns and the flag is
        // seen.
        while (!stopping) {
            lws_service(context, 0);
        }
        {
            QMutexLocker hold(&wakeLock);
            wakeContext = nullptr;
        }
        // The sweep timer is unscheduled before the context that runs it is destroyed.
        lws_sul_cancel(&sweep->timer);
        lws_context_destroy(context);
    });
    return true;
}

void httpServer::stop() {
    // Returns at once when no loop runs, which makes a second call, or the destructor after
    // stop(), a no-op.
    if (!loop.joinable()) {
        return;
    }
    stopping = true;
    lws_cancel_service(context);
    // The loop thread destroys the context, so after the join every connection is gone; only then
    // is the writer reset.
    loop.join();
    context = nullptr;
    // What the dropped uploads left is removed before the server is gone.
    writer.reset();
}

void httpServer::push(const QByteArray &message, pushChannel::kind to) {
    // Once stopping, the channel gets no context, so it does not wake a loop that is shutting
    // down.
    channel.post(stopping ? nullptr : context, message, to);
}

int httpServer::onPushEvent(lws *wsi, int reason, void *user, void *in, size_t length) {
    // An upgrade passes the same gate as requests, as a GET of the push route with only Host and
    // Origin filled in; returning 1 refuses the upgrade.
    if (reason == LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION) {
        requestGate::asked upgrade;
        upgrade.method = "GET";
        upgrade.path = QString::fromLatin1(pushRoute);
        upgrade.host = header(wsi, WSI_TOKEN_HOST);
        upgrade.origin = header(wsi, WSI_TOKEN_ORIGIN);
        if (header(wsi, WSI_TOKEN_GET_URI) != pushRoute || !gate.check(upgrade).allowed) {
            return 1;
        }
    }
    if (reason == LWS_CALLBACK_ESTABLISHED) {
        // Marked as push, the connection is skipped by the sweep, longestIdle and the per-address
        // count.
        if (connection *found = connectionOf(wsi)) {
            found->push = true;
        }
    }
    return channel.onEvent(wsi, reason, user, in, length);
}

// Called from other threads: the handler's thread, and the writer's in serveDownload. The answer
// is queued under answersLock, and the cancel wakes the loop, which delivers it in
// LWS_CALLBACK_EVENT_WAIT_CANCELLED.
void httpServer::answer(quint64 id, const httpAnswer &what) {
    {
        QMutexLocker hold(&answersLock);
        answers.emplace_back(id, what);
    }
    if (context && !stopping) {
        lws_cancel_service(context);
    }
}

int httpServer::onEvent(lws *wsi, int reason, void *user, void *in, size_t length) {
    // For reasons with no per-connection user space, slot aliases the local parameter, which is
    // null, so the checks below see no exchange.
    exchange *&slot = *static_cast<exchange **>(user ? user : &user);
    switch (reason) {
    case LWS_CALLBACK_HTTP:
        // On a kept-alive connection, any exchange left from the previous request ends before the
        // new one begins.
        endExchange(slot);
        if (connection *found = connectionOf(wsi)) {
            // Refused when the per-address limit is reached; -1 makes the library close the
            // connection.
            if (!headBegins(*found)) {
                return -1;
            }
            found->busy = true;
            found->pace.idle();
        }
        return beginRequest(wsi, slot, static_cast<const char *>(in));
    case LWS_CALLBACK_HTTP_BODY:
        if (!slot) {
            return -1;
        }
        return onBody(wsi, *slot, static_cast<const char *>(in), length);
    case LWS_CALLBACK_HTTP_BODY_COMPLETION:
        if (!slot) {
            return -1;
        }
        if (connection *found = connectionOf(wsi)) {
            found->pace.idle();
        }
        return onBodyComplete(wsi, *slot);
    case LWS_CALLBACK_HTTP_WRITEABLE:
        if (!slot || !slot->hasAnswer) {
            return 0;
        }
        // Only a successful download streams; a 404 from serveDownload goes through writeAnswer
        // like any other answer.
        if (slot->download && slot->ready.status == 200) {
            return writeDownload(wsi, *slot);
        }
        return writeAnswer(wsi, *slot, slot->ready, slot->closeAfter);
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
        // All work that other threads hand to the loop is picked up here, after
        // lws_cancel_service.
        deliverAnswers();
        checkUploads();
        checkDownloads();
        channel.deliver();
        return 0;
    case LWS_CALLBACK_HTTP_DROP_PROTOCOL:
        // The transaction is complete: the connection waits for its next request.
        if (connection *found = connectionOf(wsi)) {
            found->busy = false;
            found->pace.idle();
            // Records the kernel's byte count at idle, so later growth shows that a new head has
            // begun before the library reports it.
            found->receivedWhenIdle = bytesReceived(wsi);
            pauseListening(false);
        }
        [[fallthrough]];
    case LWS_CALLBACK_CLOSED_HTTP:
        if (user) {
            endExchange(slot);
        }
        return 0;
    case LWS_CALLBACK_WSI_DESTROY: {
        // When a connection goes away, a place may have freed up, so listening resumes if it was
        // paused.
        const auto gone = std::remove_if(connections.begin(), connections.end(),
                                         [wsi](const connection &c) { return c.wsi == wsi; });
        if (gone != connections.end()) {
            connections.erase(gone, connections.end());
            pauseListening(false);
        }
        return 0;
    }
    default:
        break;
    }
    return lws_callback_http_dummy(wsi, lws_callback_reasons(reason), user, in, length);
}

int httpServer::onListenEvent(lws *wsi, int reason) {
    // A readable listener means a connection waits to be accepted.
    if (reason == LWS_CALLBACK_RAW_RX_FILE) {
        acceptOne(wsi);
    } else if (reason == LWS_CALLBACK_RAW_CLOSE_FILE) {
        // A listener closed by the library leaves the list that pauseListening walks.
        listeners.erase(std::remove(listeners.begin(), listeners.end(), wsi), listeners.end());
    }
    return 0;
}

// One newcomer per wake-up; the loop comes back while more wait.
void httpServer::acceptOne(lws *listener) {
    // Connections already closing are not counted, since they go on the next turn.
    const auto open = std::count_if(connections.begin(), connections.end(),
                                    [](const connection &c) { return !c.closing; });
    connection *giveUp = nullptr;
    if (open >= largestConnections) {
        giveUp = longestIdle();
        if (!giveUp) {
            // Every connection is mid-request: newcomers wait in the backlog for a place.
            pauseListening(true);
            return;
        }
    }
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    // The idle connection is marked for closing only after accept succeeds, so a failed accept
    // evicts nobody.
    const int socket = accept4(lws_get_socket_fd(listener), reinterpret_cast<sockaddr *>(&peer),
                               &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (socket < 0) {
        return;
    }
    if (giveUp) {
        giveUp->closing = true;
        lws_set_timeout(giveUp->wsi, PENDING_TIMEOUT_HTTP_KEEPALIVE_IDLE, LWS_TO_KILL_ASYNC);
    }
    const int on = 1;
    // Without Nagle's delay, a small answer goes out at once.
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // If adoption fails, no connection record is made.
    if (lws *wsi = lws_adopt_socket_vhost(lws_get_vhost(listener), socket)) {
        connection fresh(clock);
        fresh.wsi = wsi;
        fresh.address = addressOf(peer);
        connections.push_back(fresh);
    }
}

httpServer::connection *httpServer::connectionOf(lws *wsi) {
    for (connection &c : connections) {
        if (c.wsi == wsi) {
            return &c;
        }
    }
    return nullptr;
}

// Never one with a request under way, not even one whose headers are still coming.
httpServer::connection *httpServer::longestIdle() {
    connection *oldest = nullptr;
    for (connection &c : connections) {
        // Candidates are neither busy, push nor closing, and have received no bytes since going
        // idle; among them, the one with the smallest idleSinceMs is chosen.
        if (!c.busy && !c.push && !c.closing &&
            (!oldest || c.pace.idleSinceMs() < oldest->pace.idleSinceMs()) &&
            bytesReceived(c.wsi) == c.receivedWhenIdle) {
            oldest = &c;
        }
    }
    return oldest;
}

void httpServer::onSweep(lws_sorted_usec_list *timer) {
    // The timer is the first member of sweepTimer, so its address recovers the server.
    httpServer *server = reinterpret_cast<sweepTimer *>(timer)->server;
    server->sweepConnections();
    lws_sul_schedule(server->context, 0, timer, onSweep, LWS_US_PER_SEC);
}

void httpServer::sweepConnections() {
    for (connection &c : connections) {
        if (c.push || c.closing) {
            continue;
        }
        // The library gathers a head out of sight: bytes from an idle peer are a head begun.
        if (!c.busy && !c.pace.midRequest() && bytesReceived(c.wsi) != c.receivedWhenIdle &&
            !headBegins(c)) {
            closeSoon(c);
        } else if (c.pace.tooSlow() || (!c.busy && c.pace.idleTooLong())) {
            closeSoon(c);
        }
    }
    // Runs once a second with the sweep; refreshFreeSpace itself skips the call while a refresh is
    // still pending.
    refreshFreeSpace();
}

bool httpServer::headBegins(connection &c) {
    // A head already counted is not counted twice.
    if (c.pace.midRequest() || c.busy) {
        return true;
    }
    // Counts the other connections from the same address key that are mid-request or busy; a new
    // head is refused once they reach largestPerAddress.
    const auto others = std::count_if(connections.begin(), connections.end(), [&c](auto &o) {
        return &o != &c && !o.closing && !o.push && o.address == c.address &&
               (o.busy || o.pace.midRequest());
    });
    if (others >= largestPerAddress) {
        return false;
    }
    c.pace.headBegins();
    return true;
}

void httpServer::closeSoon(connection &c) {
    c.closing = true;
    // LWS_TO_KILL_ASYNC closes the connection on a later turn of the loop, not inside the current
    // callback.
    lws_set_timeout(c.wsi, PENDING_TIMEOUT_HTTP_CONTENT, LWS_TO_KILL_ASYNC);
}

qint64 httpServer::available() const {
    qint64 free = freeBytes;
    if (free < 0) {
        return -1;
    }
    // Subtracts what each upload still owes: with 1000 bytes free and one upload of length 600
    // that has 200 stored, 600 remain. The total can go below zero.
    for (const exchange *upload : uploads) {
        free -= std::max<qint64>(0, upload->length - upload->upload->stored());
    }
    return free;
}

// The statvfs goes to the writer, one at a time; the loop reads what it found.
void httpServer::refreshFreeSpace() {
    // refreshing lets only one statvfs wait on the writer. refreshed is set on the writer's thread
    // and cleared in checkUploads.
    if (refreshing || !writer) {
        return;
    }
    refreshing = true;
    writer->post([this] {
        freeBytes = library.freeSpace();
        refreshed = true;
    });
}

void httpServer::checkUploads() {
    // exchange reads and clears the writer's flag together, so the next sweep may post another
    // refresh.
    if (refreshed.exchange(false)) {
        refreshing = false;
    }
    // Answering ends an exchange, which leaves the list: work on a copy.
    const std::vector<exchange *> now = uploads;
    for (exchange *current : now) {
        if (current->hasAnswer) {
            continue;
        }
        uploadReceiver &upload = *current->upload;
        // A refusal found after the body is done leaves the connection open; otherwise unread body
        // bytes remain, so it closes.
        if (upload.refusal() != 0) {
            answerSoon(current->wsi, *current, httpAnswer::error(upload.refusal(), upload.reason()),
                       !current->bodyDone);
            continue;
        }
        // Reading the socket resumes once the writer has drained what was held back.
        if (current->held && current->upload->drained()) {
            current->held = false;
            if (connection *found = connectionOf(current->wsi)) {
                found->pace.hold(false);
            }
            lws_rx_flow_control(current->wsi, 1);
        }
        if (current->bodyDone && upload.settled()) {
            uploadComplete(current->wsi, *current);
        }
    }
}

// The answer is written when the connection becomes writable; onEvent passes it to writeAnswer.
void httpServer::answerSoon(lws *wsi, exchange &current, const httpAnswer &what, bool closeAfter) {
    current.ready = what;
    current.hasAnswer = true;
    current.closeAfter = closeAfter;
    lws_callback_on_writable(wsi);
}

void httpServer::pauseListening(bool pause) {
    // Does nothing when the state is unchanged or while stopping.
    if (pause == paused || stopping) {
        return;
    }
    paused = pause;
    for (lws *listener : listeners) {
        // With reading paused, the listeners raise no accept events, and new connections wait in
        // the kernel's backlog.
        lws_rx_flow_control(listener, pause ? 0 : 1);
    }
}

int httpServer::beginRequest(lws *wsi, exchange *&slot, const char *uri) {
    // The exchange is owned through slot until endExchange.
    slot = new exchange;
    exchange &current = *slot;
    // Ids start at 1 and are never reused, so an answer for a finished request matches nothing.
    current.id = ++lastId;
    current.path = QString::fromUtf8(uri ? uri : "");
    // The method comes from which URI header the library filled. Anything else becomes "OTHER",
    // which still goes through the gate and is then answered 405.
    if (lws_hdr_total_length(wsi, WSI_TOKEN_GET_URI) > 0) {
        current.method = "GET";
    } else if (lws_hdr_total_length(wsi, WSI_TOKEN_POST_URI) > 0) {
        current.method = "POST";
    } else if (lws_hdr_total_length(wsi, WSI_TOKEN_DELETE_URI) > 0) {
        current.method = "DELETE";
    } else {
        current.method = "OTHER";
    }
    current.host = header(wsi, WSI_TOKEN_HOST);
    current.passive = urlArgument(wsi, "passive=");
    const bool hasBody = current.method == "POST";
    // The head's size is checked before the gate, and the answer closes the connection.
    if (headLength(wsi) > largestHead) {
        return writeAnswer(wsi, current,
                           httpAnswer::error(431, QStringLiteral("The request's headers are "
                                                                 "larger than 8 KiB")),
                           true);
    }
    const QByteArray lengthText = header(wsi, WSI_TOKEN_HTTP_CONTENT_LENGTH);
    bool known = false;
    // A missing or unparsable length leaves known false, and the gate is given 0.
    const qint64 bodyLength = lengthText.trimmed().toLongLong(&known);
    const requestGate::verdict verdict =
        gate.check({current.method, current.path, current.host, header(wsi, WSI_TOKEN_ORIGIN),
                    customHeader(wsi, "x-api-key:"), header(wsi, WSI_TOKEN_HTTP_AUTHORIZATION),
                    header(wsi, WSI_TOKEN_HTTP_CONTENT_TYPE), known ? bodyLength : 0});
    current.app = verdict.app;
    char peer[128] = "";
    lws_get_peer_simple(wsi, peer, sizeof peer);
    current.peer = QString::fromLatin1(peer);
    // A refused POST closes the connection, because its body will not be read.
    if (!verdict.allowed) {
        return writeAnswer(wsi, current, httpAnswer::error(verdict.status, verdict.reason),
                           hasBody);
    }
    if (current.method == "OTHER") {
        return writeAnswer(wsi, current,
                           httpAnswer::error(405, QStringLiteral("Method not allowed")), true);
    }
    if (current.method == "GET" && current.path.startsWith(downloadsRoute)) {
        return serveDownload(wsi, current);
    }
    // A route that takes no body refuses one announced by Transfer-Encoding or by a positive
    // Content-Length.
    if (!routeTable::takesBody(current.method, current.path) &&
        (lws_hdr_total_length(wsi, WSI_TOKEN_HTTP_TRANSFER_ENCODING) > 0 ||
         header(wsi, WSI_TOKEN_HTTP_CONTENT_LENGTH).trimmed().toLongLong() > 0)) {
        return writeAnswer(
            wsi, current, httpAnswer::error(413, QStringLiteral("This route takes no body")), true);
    }
    if (!hasBody) {
        dispatch(wsi, current, requestOf(current));
        return 0;
    }

    // Without a usable length the body's end cannot be known, so a POST needs one.
    if (!known || bodyLength < 0) {
        return writeAnswer(
            wsi, current,
            httpAnswer::error(411, QStringLiteral("Length Required: send the body with "
                                                  "a Content-Length")),
            true);
    }
    if (routeTable::isUpload(current.method, current.path)) {
        // The multipart framing adds a little to the file itself.
        if (bodyLength > largestJob + largestCommand) {
            return writeAnswer(
                wsi, current,
                httpAnswer::error(413, QStringLiteral("The file is 4 GiB or larger, "
                                                      "more than the printer can take")),
                true);
        }
        // available() counts the bytes that other uploads still owe, so two uploads at once cannot
        // both claim the same free space.
        const qint64 free = available();
        if (free >= 0 && bodyLength > free) {
            return writeAnswer(
                wsi, current,
                httpAnswer::error(507, QStringLiteral("Insufficient storage: %1 bytes "
                                                      "free in the jobs folder")
                                           .arg(free)),
                true);
        }
        const QByteArray type = header(wsi, WSI_TOKEN_HTTP_CONTENT_TYPE).trimmed().toLower();
        if (!type.startsWith("multipart/form-data")) {
            return writeAnswer(
                wsi, current,
                httpAnswer::error(400, QStringLiteral("An upload is a multipart form "
                                                      "with a part named file")),
                true);
        }
        // The receiver gets the raw Content-Type; its jobStream writes the file through the
        // writer's thread.
        current.upload =
            std::make_unique<uploadReceiver>(header(wsi, WSI_TOKEN_HTTP_CONTENT_TYPE),
                                             std::make_shared<jobStream>(*writer, library));
        current.wsi = wsi;
        current.length = bodyLength;
        // Listed so that checkUploads follows the upload's refusal, drain and settling.
        uploads.push_back(&current);
    } else if (bodyLength > largestCommand) {
        return writeAnswer(
            wsi, current,
            httpAnswer::error(413, QStringLiteral("The body is too large for a command")), true);
    }
    // Clients that wait for a 100 Continue before sending the body get one here. A failed write
    // closes the connection.
    if (header(wsi, WSI_TOKEN_HTTP_EXPECT).trimmed().toLower() == "100-continue") {
        unsigned char buffer[LWS_PRE + 128];
        unsigned char *start = buffer + LWS_PRE;
        unsigned char *p = start;
        if (lws_add_http_header_status(wsi, 100 | LWSAHH_FLAG_NO_SERVER_NAME, &p, start + 128) ||
            lws_finalize_http_header(wsi, &p, start + 128) ||
            lws_write(wsi, start, size_t(p - start), LWS_WRITE_HTTP_HEADERS) != int(p - start)) {
            return -1;
        }
    }
    // An empty body gets no body callbacks, so it completes at once.
    if (bodyLength == 0) {
        return onBodyComplete(wsi, current);
    }
    if (connection *found = connectionOf(wsi)) {
        found->pace.bodyBegins();
    }
    return 0;
}

int httpServer::onBody(lws *wsi, exchange &current, const char *data, size_t length) {
    connection *found = connectionOf(wsi);
    if (found) {
        found->pace.bodyReceived(qint64(length));
    }
    if (!current.upload) {
        // The buffer never grows beyond largestCommand; further bytes are dropped.
        if (current.body.size() + qint64(length) <= largestCommand) {
            current.body.append(data, int(length));
        }
        return 0;
    }
    uploadReceiver &upload = *current.upload;
    upload.feed(data, int(length));
    // A refusal is answered as soon as it is known; the rest of the body is never read.
    if (upload.refusal() != 0) {
        return writeAnswer(wsi, current, httpAnswer::error(upload.refusal(), upload.reason()),
                           true);
    }
    // When the writer is behind, reading the socket stops; checkUploads resumes it once the writer
    // has drained.
    if (!current.held && upload.full()) {
        current.held = true;
        if (found) {
            found->pace.hold(true);
        }
        lws_rx_flow_control(wsi, 0);
    }
    return 0;
}

// Looked up, opened and read on the writer's thread, so that a slow disk holds up no other
// connection; the loop writes each chunk as the connection takes it.
int httpServer::serveDownload(lws *wsi, exchange &current) {
    // Registered in waiting first, so the answer posted from the writer's thread finds this
    // connection.
    waiting.emplace_back(current.id, wsi);
    current.wsi = wsi;
    // Chunks come with LWS_PRE bytes of room in front, as lws_write needs, so they are written
    // without a copy.
    current.download = std::make_shared<jobReader>(*writer, LWS_PRE);
    downloads.push_back(&current);
    // Everything is captured by value, since the exchange may be gone by the time this runs; the
    // answer finds it by id, or finds nothing.
    writer->post([this, id = current.id, method = current.method, path = current.path,
                  app = current.app, reader = current.download] {
        // find applies the stored-name rules, so a name with a path in it gets 404.
        const QString name = path.mid(downloadsRoute.size());
        jobLibrary::entry found;
        if (!library.find(name, found) ||
            !reader->open(QFile::encodeName(library.pathOf(found.name)))) {
            answer(id, httpAnswer::error(404, QStringLiteral("File not found: %1").arg(name)));
            return;
        }
        requestLog::request(method, path, 200, reader->size(), app);
        // The answer carries no body; the file's bytes follow through writeDownload from the
        // reader.
        answer(id, httpAnswer());
    });
    return 0;
}

int httpServer::writeDownload(lws *wsi, exchange &current) {
    jobReader &reader = *current.download;
    if (!current.headSent) {
        unsigned char head[LWS_PRE + 512];
        unsigned char *start = head + LWS_PRE;
        unsigned char *p = start;
        // The head gives the file's size as Content-Length, so the body's end needs no close.
        if (lws_add_http_common_headers(wsi, HTTP_STATUS_OK, "application/octet-stream",
                                        lws_filepos_t(reader.size()), &p, head + sizeof head) ||
            lws_finalize_write_http_header(wsi, start, &p, head + sizeof head)) {
            return -1;
        }
        current.headSent = true;
        // An empty file completes right after the head.
        if (reader.finished()) {
            return lws_http_transaction_completed(wsi) ? -1 : 0;
        }
        reader.readAhead();
        return 0;
    }
    if (reader.failure() != 0) {
        // The length is sent already: only a close tells the client the file is short.
        return -1;
    }
    QByteArray chunk = reader.take();
    // No chunk has been read yet; checkDownloads asks for writable again when one arrives.
    if (chunk.isEmpty()) {
        return 0; // the writer's wake-up brings the next
    }
    // The next read is queued before this write, so disk and socket work overlap.
    reader.readAhead();
    const size_t length = size_t(chunk.size() - LWS_PRE);
    auto *data = reinterpret_cast<unsigned char *>(chunk.data()) + LWS_PRE;
    const bool last = reader.finished();
    if (lws_write(wsi, data, length, last ? LWS_WRITE_HTTP_FINAL : LWS_WRITE_HTTP) != int(length)) {
        return -1;
    }
    if (last) {
        // Cleared so that checkDownloads no longer requests writes for it.
        current.hasAnswer = false;
        return lws_http_transaction_completed(wsi) ? -1 : 0;
    }
    // Another chunk is ready already, so the write continues without waiting for a wake-up.
    if (reader.hasReady()) {
        lws_callback_on_writable(wsi);
    }
    return 0;
}

// On a wake-up: each download with a chunk read, or a failed read, writes again.
void httpServer::checkDownloads() {
    for (exchange *current : downloads) {
        // Only downloads whose head has gone out and whose transfer is still under way are woken.
        if (current->headSent && current->hasAnswer &&
            (current->download->hasReady() || current->download->failure() != 0)) {
            lws_callback_on_writable(current->wsi);
        }
    }
}

// Copies only the head's fields; the callers add the body or the upload's fields.
httpRequest httpServer::requestOf(const exchange &current) {
    httpRequest request;
    request.method = current.method;
    request.path = current.path;
    request.host = current.host;
    request.peer = current.peer;
    request.app = current.app;
    request.passive = current.passive;
    return request;
}

int httpServer::onBodyComplete(lws *wsi, exchange &current) {
    httpRequest request = requestOf(current);
    if (current.upload) {
        uploadReceiver &upload = *current.upload;
        // A refusal found at the finish leaves the connection open, since the whole body has been
        // read.
        upload.finish();
        if (upload.refusal() != 0) {
            return writeAnswer(wsi, current, httpAnswer::error(upload.refusal(), upload.reason()),
                               false);
        }
        current.bodyDone = true;
        // If the writer is still busy, checkUploads completes the upload once it has settled.
        if (upload.settled()) {
            uploadComplete(wsi, current);
        }
        return 0;
    }
    request.body = current.body;
    dispatch(wsi, current, request);
    return 0;
}

void httpServer::uploadComplete(lws *wsi, exchange &current) {
    uploadReceiver &upload = *current.upload;
    httpRequest request = requestOf(current);
    request.upload = true;
    request.name = upload.name();
    request.size = upload.size();
    request.print = upload.print();
    request.select = upload.select();
    // The incoming file moves to the request, and the exchange leaves uploads so that checkUploads
    // does not complete it twice.
    request.incoming = upload.takeJob();
    uploads.erase(std::remove(uploads.begin(), uploads.end(), &current), uploads.end());
    dispatch(wsi, current, request);
}

void httpServer::dispatch(lws *wsi, exchange &current, httpRequest request) {
    request.id = current.id;
    // The request is copied into the queued call and handled on the receiver's thread; its answer
    // returns through answer() and is matched by id in waiting.
    waiting.emplace_back(current.id, wsi);
    QMetaObject::invokeMethod(
        receiver, [this, request] { handle(request); }, Qt::QueuedConnection);
}

void httpServer::deliverAnswers() {
    std::vector<std::pair<quint64, httpAnswer>> arrived;
    {
        // The swap holds the lock only briefly; delivery happens outside it.
        QMutexLocker hold(&answersLock);
        arrived.swap(answers);
    }
    for (auto &[id, what] : arrived) {
        for (auto it = waiting.begin(); it != waiting.end(); ++it) {
            if (it->first == id) {
                lws *wsi = it->second;
                waiting.erase(it);
                if (wsi) {
                    // The connection's current exchange must still carry this id; an answer for
                    // one that has ended is dropped.
                    auto *current = *static_cast<exchange **>(lws_wsi_user(wsi));
                    if (current && current->id == id) {
                        current->ready = what;
                        current->hasAnswer = true;
                        lws_callback_on_writable(wsi);
                    }
                }
                break;
            }
        }
    }
}

int httpServer::writeAnswer(lws *wsi, exchange &current, const httpAnswer &what, bool closeAfter) {
    size_t extra = 0;
    for (const auto &header : what.headers) {
        // Each extra header counts its name, its value and 4 bytes more: "Cache-Control" with
        // "no-cache" reserves 13 + 8 + 4 = 25 bytes.
        extra += size_t(header.first.size() + header.second.size()) + 4;
    }
    // 1024 bytes cover the status line and the standard headers, and the body is added after the
    // head in the same buffer.
    std::vector<unsigned char> buffer(LWS_PRE + 1024 + extra + size_t(what.body.size()));
    unsigned char *start = buffer.data() + LWS_PRE;
    unsigned char *end = buffer.data() + buffer.size();
    unsigned char *p = start;
    const auto addExtra = [&] {
        for (const auto &header : what.headers) {
            if (lws_add_http_header_by_name(
                    wsi, reinterpret_cast<const unsigned char *>(header.first.constData()),
                    reinterpret_cast<const unsigned char *>(header.second.constData()),
                    header.second.size(), &p, end)) {
                return true;
            }
        }
        return false;
    };
    // The chain stops at the first header that does not fit.
    const bool failed =
        lws_add_http_header_status(wsi, unsigned(what.status), &p, end) || addExtra() ||
        (!what.body.isEmpty() &&
         lws_add_http_header_by_token(
             wsi, WSI_TOKEN_HTTP_CONTENT_TYPE,
             reinterpret_cast<const unsigned char *>(what.contentType.constData()),
             what.contentType.size(), &p, end)) ||
        (!what.location.isEmpty() &&
         lws_add_http_header_by_token(
             wsi, WSI_TOKEN_HTTP_LOCATION,
             reinterpret_cast<const unsigned char *>(what.location.constData()),
             what.location.size(), &p, end)) ||
        lws_add_http_header_content_length(wsi, lws_filepos_t(what.body.size()), &p, end) ||
        (closeAfter && lws_add_http_header_by_token(
                           wsi, WSI_TOKEN_CONNECTION,
                           reinterpret_cast<const unsigned char *>("close"), 5, &p, end)) ||
        lws_finalize_http_header(wsi, &p, end);
    // Logged even when building the head fails.
    requestLog::request(current.method, current.path, what.status, what.body.size(), current.app);
    if (failed) {
        return -1;
    }
    memcpy(p, what.body.constData(), size_t(what.body.size()));
    p += what.body.size();
    const int total = int(p - start);
    if (lws_write(wsi, start, size_t(total), LWS_WRITE_HTTP_FINAL) != total) {
        return -1;
    }
    current.hasAnswer = false;
    if (closeAfter) {
        // Returning -1 closes the connection after the final write.
        return -1;
    }
    // A nonzero return from lws_http_transaction_completed means the connection cannot be kept, so
    // it closes.
    return lws_http_transaction_completed(wsi) ? -1 : 0;
}

void httpServer::endExchange(exchange *&slot) {
    if (!slot) {
        return;
    }
    // Removing the waiting entry makes a late answer for this id find nothing.
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
        if (it->first == slot->id) {
            waiting.erase(it);
            break;
        }
    }
    uploads.erase(std::remove(uploads.begin(), uploads.end(), slot), uploads.end());
    downloads.erase(std::remove(downloads.begin(), downloads.end(), slot), downloads.end());
    if (slot->download) {
        // Its file is closed on the writer's thread, after any read still queued.
        writer->post([reader = std::move(slot->download)]() mutable { reader.reset(); });
    }
    delete slot;
    slot = nullptr;
}
