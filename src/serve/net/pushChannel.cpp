// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/net/pushChannel.h"

#include "serve/access/sessionStore.h"
#include "serve/api/hostApi.h"
#include "serve/net/requestLog.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>

#include <libwebsockets.h>

#include <algorithm>

#include <sys/socket.h>

#ifndef USBPRINT_VERSION
#define USBPRINT_VERSION "unknown"
#endif

namespace {

// The hash for both plugin_hash and config_hash is the MD5 hex of the build's version string, so
// it changes only when the version does.
QByteArray connectedMessage() {
    const QString hash = QString::fromLatin1(
        QCryptographicHash::hash(USBPRINT_VERSION, QCryptographicHash::Md5).toHex());
    const QJsonObject connected{
        {QStringLiteral("version"), QLatin1String(hostApi::serverVersion)},
        {QStringLiteral("display_version"), QLatin1String(hostApi::serverVersion)},
        {QStringLiteral("branch"), QJsonValue::Null},
        {QStringLiteral("plugin_hash"), hash},
        {QStringLiteral("config_hash"), hash},
        {QStringLiteral("debug"), false},
        {QStringLiteral("safe_mode"), false},
        {QStringLiteral("online"), false},
        {QStringLiteral("permissions"), QJsonArray{}}};
    // Sent as one compact line, the first thing each socket receives.
    return QJsonDocument(QJsonObject{{QStringLiteral("connected"), connected}})
        .toJson(QJsonDocument::Compact);
}

} // namespace

struct pushChannel::socket {
    quint64 id = 0;
    lws *wsi = nullptr;
    std::deque<QByteArray> queue;
    qint64 queuedBytes = 0;
    QByteArray incoming;
    QString user; // the user and session it authed with
    QByteArray session;
    bool byApp = false; // authed with a session of an app's own key
    bool authenticated = false;
    bool dropped = false;
    // Every tick seen after authentication advances ticks, and a tick is queued only when ticks is
    // a multiple of throttle.
    int throttle = 1;
    int ticks = 0;
};

struct pushChannel::sweepTimer {
    // The timer's callback casts the library's list pointer back to sweepTimer, which holds only
    // while sul sits at offset zero.
    lws_sorted_usec_list_t sul{}; // first, so that the library's pointer is this one's
    pushChannel *channel = nullptr;
    lws_context *context = nullptr;
    // Keeps at most one sweep pending, however many sockets arrive while one is scheduled.
    bool scheduled = false;
};

pushChannel::pushChannel(sessionStore &sessions)
    : sessions(sessions), timer(std::make_unique<sweepTimer>()) {
    timer->channel = this;
}

pushChannel::~pushChannel() {
    // Only sockets not yet closed are still listed here, because the CLOSED case removes and
    // deletes the rest.
    for (socket *open : sockets) {
        delete open;
    }
}

void pushChannel::post(lws_context *context, const QByteArray &message, kind to) {
    {
        // Posters on other threads and deliver on the loop's thread share posted only under this
        // lock.
        QMutexLocker hold(&postedLock);
        // Nobody takes them while the loop is stopped: keep only what a socket could still get.
        if (posted.size() >= size_t(largestQueue)) {
            posted.erase(posted.begin());
        }
        posted.emplace_back(message, to);
    }
    // Waking the loop is what makes it run deliver; with a null context the message only waits for
    // the next wake.
    if (context) {
        lws_cancel_service(context);
    }
}

void pushChannel::deliver() {
    std::vector<std::pair<QByteArray, kind>> arrived;
    {
        QMutexLocker hold(&postedLock);
        // Swapping takes the whole batch at once, so posters wait only for the swap and not for
        // the work on sockets.
        arrived.swap(posted);
    }
    for (const auto &[message, to] : arrived) {
        const bool tick = to == kind::tick;
        for (socket *open : sockets) {
            if (!open->authenticated || open->dropped || (to == kind::managers && open->byApp)) {
                continue;
            }
            // Sessions are checked once per tick, so a revoked session stops being heard within
            // about a second.
            if (tick && !sessions.touch(open->user, open->session)) {
                // Its session has ended with a revoked app's key: it hears no more.
                open->dropped = true;
                open->queue.clear();
                open->queuedBytes = 0;
                lws_set_timeout(open->wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
                continue;
            }
            // With throttle 3, ticks counted 0, 1, 2, 3 deliver at 0 and 3, so the first tick
            // after authenticating is always sent.
            if (tick && open->ticks++ % open->throttle != 0) {
                continue;
            }
            enqueue(*open, message);
        }
    }
}

void pushChannel::enqueue(socket &to, const QByteArray &message) {
    // A socket is dropped at 64 queued messages or when the next message would pass 1 MiB; after
    // that it gets nothing and the timeout closes it on the loop's next turn.
    if (int(to.queue.size()) >= largestQueue ||
        to.queuedBytes + message.size() > largestQueueBytes) {
        // A reader this far behind would grow the server without end.
        to.dropped = true;
        to.queue.clear();
        to.queuedBytes = 0;
        requestLog::message(QStringLiteral("dropped a push socket that does not read"));
        lws_set_timeout(to.wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
        return;
    }
    to.queue.push_back(message);
    to.queuedBytes += message.size();
    lws_callback_on_writable(to.wsi);
}

int pushChannel::onEvent(lws *wsi, int reason, void *user, void *in, size_t length) {
    // With no per-session storage, slot aliases the null user argument itself, so the checks below
    // see null and do nothing.
    socket *&slot = *static_cast<socket **>(user ? user : &user);
    switch (reason) {
    case LWS_CALLBACK_ESTABLISHED: {
        // The session storage holds only this pointer; the socket lives on the heap until CLOSED
        // deletes it.
        slot = new socket;
        slot->id = ++lastId;
        slot->wsi = wsi;
        sockets.push_back(slot);
        char peer[128] = "";
        lws_get_peer_simple(wsi, peer, sizeof peer);
        // Admitting may name older waiting sockets, which are closed here before the newcomer's
        // welcome is queued.
        close(admission.admit(slot->id, QString::fromLatin1(peer)));
        // The newcomer is itself waiting, so this starts the once-a-second check if none is
        // pending.
        sweep(lws_get_context(wsi));
        {
            // The kernel's share of a slow reader is bounded too, and the queue here fills
            // soon enough to notice.
            const int sendBuffer = sendBufferBytes;
            // Failure here is ignored; the connection works with the system's default buffer.
            setsockopt(lws_get_socket_fd(wsi), SOL_SOCKET, SO_SNDBUF, &sendBuffer,
                       sizeof sendBuffer);
        }
        // The welcome goes through enqueue, so it counts toward the bounds like any other message.
        enqueue(*slot, connectedMessage());
        return 0;
    }
    case LWS_CALLBACK_RECEIVE:
        // Returning -1 makes the library close the connection.
        return slot ? receive(wsi, *slot, static_cast<const char *>(in), length) : -1;
    case LWS_CALLBACK_SERVER_WRITEABLE:
        return slot ? writeNext(wsi, *slot) : 0;
    case LWS_CALLBACK_CLOSED:
        if (slot) {
            admission.leave(slot->id);
            if (slot->authenticated) {
                // listeners counts authenticated sockets alone, matching the increment in receive,
                // so hasListeners stays true only while one remains.
                --listeners;
            }
            // The socket is removed from the list before it is deleted, so deliver and close never
            // reach freed memory.
            sockets.erase(std::remove(sockets.begin(), sockets.end(), slot), sockets.end());
            delete slot;
            slot = nullptr;
        }
        return 0;
    default:
        break;
    }
    // Reasons not handled above get the library's default handling.
    return lws_callback_http_dummy(wsi, lws_callback_reasons(reason), user, in, length);
}

void pushChannel::close(const std::vector<quint64> &ids) {
    for (const quint64 id : ids) {
        for (socket *open : sockets) {
            // The dropped check keeps a socket from being given the kill timeout twice, for
            // example when it expires and gives way in the same turn.
            if (open->id == id && !open->dropped) {
                open->dropped = true;
                open->queue.clear();
                open->queuedBytes = 0;
                lws_set_timeout(open->wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
            }
        }
    }
}

void pushChannel::sweep(lws_context *context) {
    close(admission.expired());
    const bool waits = std::any_of(sockets.cbegin(), sockets.cend(), [](const socket *open) {
        return !open->authenticated && !open->dropped;
    });
    // Sweeping repeats only while some socket still waits to authenticate; once all are
    // authenticated or dropped, the timer stops.
    if (!waits || timer->scheduled) {
        return;
    }
    timer->scheduled = true;
    timer->context = context;
    lws_sul_schedule(
        context, 0, &timer->sul,
        [](lws_sorted_usec_list_t *sul) {
            auto *fired = reinterpret_cast<sweepTimer *>(sul);
            // Clearing the flag before sweeping lets that sweep schedule the next one.
            fired->scheduled = false;
            fired->channel->sweep(fired->context);
        },
        LWS_US_PER_SEC);
}

int pushChannel::receive(lws *wsi, socket &from, const char *data, size_t length) {
    // Fragments accumulate to at most 4096 bytes per message; anything longer closes the socket as
    // too large.
    if (from.incoming.size() + qint64(length) > largestIncoming) {
        lws_close_reason(wsi, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE, nullptr, 0);
        return -1;
    }
    from.incoming.append(data, int(length));
    if (!lws_is_final_fragment(wsi)) {
        return 0;
    }
    // A body that is not a JSON object yields an empty object, which changes nothing.
    const QJsonObject command = QJsonDocument::fromJson(from.incoming).object();
    from.incoming.clear();
    if (command.contains(QStringLiteral("auth"))) {
        const QString offered = command.value(QStringLiteral("auth")).toString();
        // The offer is "user:session": "alice:abc" gives user alice and session abc, while ":abc"
        // or a string without a colon fails the colon > 0 test.
        const int colon = offered.indexOf(QLatin1Char(':'));
        const QString user = offered.left(colon);
        const QByteArray session = offered.mid(colon + 1).toLatin1();
        const bool valid = colon > 0 && sessions.touch(user, session);
        // An invalid session and a full authenticated bound are treated alike: the socket is
        // closed as a policy violation.
        if (!valid || !admission.authenticate(from.id)) {
            lws_close_reason(wsi, LWS_CLOSE_STATUS_POLICY_VIOLATION, nullptr, 0);
            return -1;
        }
        // Authenticating again may switch the user or session without counting the socket as a
        // second listener.
        if (!from.authenticated) {
            ++listeners;
        }
        from.authenticated = true;
        from.user = user;
        from.session = session;
        from.byApp = sessions.byApp(session);
    }
    const QJsonValue throttle = command.value(QStringLiteral("throttle"));
    if (throttle.isDouble()) {
        // throttle is clamped to between 1 and 3600, so 0 becomes 1 and 5000 becomes 3600; a value
        // that is not a number leaves it as it was.
        from.throttle = qBound(1, throttle.toInt(), 3600);
    }
    return 0;
}

int pushChannel::writeNext(lws *wsi, socket &to) {
    // A dropped socket closes at its first writable turn instead of waiting for the timeout.
    if (to.dropped) {
        return -1;
    }
    if (to.queue.empty()) {
        return 0;
    }
    const QByteArray message = to.queue.front();
    to.queue.pop_front();
    to.queuedBytes -= message.size();
    // The library needs LWS_PRE spare bytes in front of the payload for the frame header.
    std::vector<unsigned char> buffer(LWS_PRE + size_t(message.size()));
    memcpy(buffer.data() + LWS_PRE, message.constData(), size_t(message.size()));
    // A short write is taken as failure and closes the connection.
    if (lws_write(wsi, buffer.data() + LWS_PRE, size_t(message.size()), LWS_WRITE_TEXT) <
        int(message.size())) {
        return -1;
    }
    // Each writable turn sends one message and asks for another while more remain.
    if (!to.queue.empty()) {
        lws_callback_on_writable(wsi);
    }
    return 0;
}
