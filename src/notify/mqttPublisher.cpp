// SPDX-License-Identifier: GPL-3.0-or-later
#include "notify/mqttPublisher.h"

#include "notify/secretFile.h"

#include <QDateTime>
#include <QFile>
#include <QStandardPaths>

#include <mosquitto.h>

namespace {

constexpr int keepAliveSeconds = 30;
const QByteArray onlineWord = QByteArrayLiteral("online");
const QByteArray offlineWord = QByteArrayLiteral("offline");

// Once for the process, whichever publisher comes first.
void initOnce() {
    // The static's initializer runs on the first call only, so later publishers do nothing here.
    static const int done = mosquitto_lib_init();
    (void)done;
}

} // namespace

mqttPublisher::mqttPublisher(const settings &how, steadyClock clock, QObject *parent)
    : QObject(parent), how(how), clock(std::move(clock)) {
    // The timer only wakes stateDue. The clock, not the timer, decides whether the gap has passed.
    stateLater.setSingleShot(true);
    connect(&stateLater, &QTimer::timeout, this, &mqttPublisher::stateDue);
}

mqttPublisher::~mqttPublisher() {
    if (client) {
        mosquitto_disconnect(client);
        mosquitto_loop_stop(client, true);
        mosquitto_destroy(client);
    }
}

QString mqttPublisher::defaultCredentials() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/usbprint/mqtt-credentials");
}

bool mqttPublisher::prepare(QString &error) {
    const QString scheme = how.broker.scheme();
    // Only a valid URL is accepted: it needs a host, the mqtt or mqtts scheme, no user info and a
    // path that is empty or "/". A URL with user:password is refused, and the error points to the
    // credentials file instead.
    if (!how.broker.isValid() || how.broker.host().isEmpty() ||
        (scheme != QLatin1String("mqtt") && scheme != QLatin1String("mqtts")) ||
        !how.broker.userInfo().isEmpty() ||
        (!how.broker.path().isEmpty() && how.broker.path() != QLatin1String("/"))) {
        error = QStringLiteral("--mqtt takes mqtt://HOST[:PORT] or mqtts://HOST[:PORT]; the user "
                               "name and password go in %1")
                    .arg(defaultCredentials());
        return false;
    }
    if (!how.caFile.isEmpty() && scheme != QLatin1String("mqtts")) {
        error = QStringLiteral("--mqtt-ca needs an mqtts:// broker");
        return false;
    }
    // A credentials file that does not exist is not an error: the client then connects without a
    // user name. A file that exists must pass secretFile::check before it is read.
    if (!how.credentials.isEmpty() && QFile::exists(how.credentials)) {
        if (!secretFile::check(how.credentials, QStringLiteral("the MQTT credentials file"),
                               error)) {
            return false;
        }
        QFile file(how.credentials);
        file.open(QIODevice::ReadOnly);
        // Only the first line is used, trimmed and split at its first colon. "bob:a:b" gives user
        // "bob" and password "a:b". A colon at index 0 (an empty user) or no colon at all is
        // refused.
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        const int colon = line.indexOf(QLatin1Char(':'));
        if (colon <= 0) {
            error = QStringLiteral("the MQTT credentials file %1 holds no line USER:PASSWORD")
                        .arg(how.credentials);
            return false;
        }
        user = line.left(colon);
        password = line.mid(colon + 1);
    }
    return true;
}

void mqttPublisher::noteState(const printerStatus &printer, const jobStatus &job) {
    // States that come before any serial number is known are dropped, and so is every state once
    // stopping. The first state that has a serial names the topics and opens the connection.
    if (!topics) {
        if (printer.serial.isEmpty() || stopping) {
            return;
        }
        topics = std::make_unique<mqttTopics>(printer.serial, how.prefix, how.page, how.version);
        stateNow = mqttTopics::statePayload(
            statusObject(printer, job, QDateTime::currentMSecsSinceEpoch() / 1000));
        open();
        // Nothing is published yet: connected sends this stored state through publishAll once the
        // broker accepts.
        return;
    }
    const QByteArray now = mqttTopics::statePayload(
        statusObject(printer, job, QDateTime::currentMSecsSinceEpoch() / 1000));
    // An unchanged payload sends nothing, so the broker only sees changes.
    if (now == stateNow) {
        return;
    }
    stateNow = now;
    // An active timer already means a send is due, and it will carry the newest stateNow.
    // Otherwise stateDue decides at once.
    if (!stateLater.isActive()) {
        stateDue();
    }
}

// The timer only wakes this up: the clock says whether the gap has passed, so a timer that fires
// early never sends the state twice within it.
void mqttPublisher::stateDue() {
    // Example: sent at 10000 ms and now 10400 ms gives wait 600, so the timer is set for 600 ms.
    // At 11200 ms wait is -200, and the state goes out now. sentAtMs starts at -stateGapMs, so the
    // first wait is not positive for any clock reading of 0 or more.
    const qint64 wait = sentAtMs + stateGapMs - clock.nowMs();
    if (wait > 0) {
        stateLater.start(int(wait));
    } else {
        publishState();
    }
}

void mqttPublisher::open() {
    initOnce();
    // This object is the userdata that every static callback casts back to a publisher.
    client = mosquitto_new(nullptr, true, this);
    if (!client) {
        emit trouble(QStringLiteral("MQTT is off: cannot make a client"));
        return;
    }
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(client, &mqttPublisher::onConnect);
    mosquitto_disconnect_callback_set(client, &mqttPublisher::onDisconnect);
    mosquitto_message_callback_set(client, &mqttPublisher::onMessage);
    const QByteArray status = topics->status().toUtf8();
    // The broker publishes this retained "offline" on the status topic at QoS 1 when the
    // connection drops without a clean disconnect.
    mosquitto_will_set(client, status.constData(), offlineWord.size(), offlineWord.constData(), 1,
                       true);
    if (!user.isEmpty()) {
        mosquitto_username_pw_set(client, user.toUtf8().constData(), password.toUtf8().constData());
    }
    const bool tls = how.broker.scheme() == QLatin1String("mqtts");
    if (tls) {
        const QByteArray ca = QFile::encodeName(how.caFile);
        // With no CA file the operating system's certificates are used; otherwise only the given
        // file is.
        const int set =
            how.caFile.isEmpty()
                ? mosquitto_int_option(client, MOSQ_OPT_TLS_USE_OS_CERTS, 1)
                : mosquitto_tls_set(client, ca.constData(), nullptr, nullptr, nullptr, nullptr);
        if (set != MOSQ_ERR_SUCCESS) {
            emit trouble(QStringLiteral("MQTT is off: cannot use TLS (%1)")
                             .arg(QString::fromUtf8(mosquitto_strerror(set))));
            // A TLS setup error leaves the client made but never connected, and no loop is
            // started.
            return;
        }
    }
    // Reconnect attempts start after 1 s and back off exponentially up to 60 s.
    mosquitto_reconnect_delay_set(client, 1, 60, true);
    const QByteArray host = how.broker.host().toUtf8();
    // A URL without a port uses 8883 for mqtts and 1883 for mqtt.
    const int port = how.broker.port(tls ? 8883 : 1883);
    // A broker that is not there yet is tried again by the loop, with the same backoff.
    const int started = mosquitto_connect_async(client, host.constData(), port, keepAliveSeconds);
    if (started != MOSQ_ERR_SUCCESS) {
        emit trouble(QStringLiteral("MQTT broker %1:%2 not reached yet (%3); trying again")
                         .arg(how.broker.host())
                         .arg(port)
                         .arg(QString::fromUtf8(mosquitto_strerror(started))));
        // troubleTold holds back further lines about refusals and losses until a successful
        // connect clears it.
        troubleTold = true;
    }
    // The loop is started even after a failed first connect, because it retries the connection
    // itself.
    mosquitto_loop_start(client);
}

void mqttPublisher::onConnect(mosquitto *, void *self, int code) {
    auto *publisher = static_cast<mqttPublisher *>(self);
    // The callbacks run on libmosquitto's thread. The queued call moves the work onto the
    // publisher's thread, so its members are only touched there.
    QMetaObject::invokeMethod(
        publisher, [publisher, code] { publisher->connected(code); }, Qt::QueuedConnection);
}

void mqttPublisher::onDisconnect(mosquitto *, void *self, int code) {
    auto *publisher = static_cast<mqttPublisher *>(self);
    QMetaObject::invokeMethod(
        publisher, [publisher, code] { publisher->disconnected(code); }, Qt::QueuedConnection);
}

void mqttPublisher::onMessage(mosquitto *, void *self, const struct mosquitto_message *message) {
    auto *publisher = static_cast<mqttPublisher *>(self);
    const QString topic = QString::fromUtf8(message->topic);
    // The topic and payload are copied here, before queuing, so the queued lambda does not refer
    // to the library's message.
    const QByteArray payload(static_cast<const char *>(message->payload), message->payloadlen);
    QMetaObject::invokeMethod(
        publisher, [publisher, topic, payload] { publisher->heard(topic, payload); },
        Qt::QueuedConnection);
}

void mqttPublisher::connected(int code) {
    if (code != 0) {
        if (!troubleTold) {
            emit trouble(QStringLiteral("the MQTT broker refused the connection: %1")
                             .arg(QString::fromUtf8(mosquitto_connack_string(code))));
            troubleTold = true;
        }
        return;
    }
    // A connect that arrives after stop began publishes nothing.
    if (stopping) {
        return;
    }
    online = true;
    troubleTold = false;
    const QByteArray listen = topics->assistantStatus().toUtf8();
    // Listening to Home Assistant's status topic lets heard publish everything again when Home
    // Assistant comes back.
    mosquitto_subscribe(client, nullptr, listen.constData(), 1);
    publishAll();
}

void mqttPublisher::disconnected(int code) {
    online = false;
    // A disconnect while stopping emits stopped before the stopMs fallback. tellStopped's flag
    // makes sure stopped is emitted only once.
    if (stopping) {
        tellStopped();
        return;
    }
    if (!troubleTold) {
        emit trouble(QStringLiteral("lost the MQTT broker (%1); trying again")
                         .arg(QString::fromUtf8(mosquitto_strerror(code))));
        troubleTold = true;
    }
}

void mqttPublisher::heard(const QString &topic, const QByteArray &payload) {
    // Surrounding whitespace is ignored, so "online\n" also triggers a full republish.
    if (online && topic == topics->assistantStatus() && payload.trimmed() == onlineWord) {
        publishAll();
    }
}

void mqttPublisher::publishAll() {
    // The status, then every discovery configuration, all retained, and finally the state.
    publish(topics->status(), onlineWord, true);
    for (const mqttTopics::message &config : topics->discovery()) {
        publish(config.topic, config.payload, true);
    }
    publishState();
}

void mqttPublisher::publishState() {
    // Any pending timer is cancelled since the state goes out now. When offline the state is only
    // kept in stateNow, and connected sends it later through publishAll.
    stateLater.stop();
    if (!online) {
        return;
    }
    // sentAtMs moves only when the library accepts the publish, so a failed publish does not hold
    // back the next state for a gap.
    if (publish(topics->state(), stateNow, true)) {
        sentAtMs = clock.nowMs();
    }
}

bool mqttPublisher::publish(const QString &topic, const QByteArray &payload, bool retain) {
    const QByteArray name = topic.toUtf8();
    // Every message is sent at QoS 1; only the retain flag differs between calls.
    return mosquitto_publish(client, nullptr, name.constData(), int(payload.size()),
                             payload.constData(), 1, retain) == MOSQ_ERR_SUCCESS;
}

void mqttPublisher::tell(const printEvent &event) {
    if (online) {
        // Events are not retained, and those that arrive while offline are dropped rather than
        // queued.
        publish(topics->event(event.what), mqttTopics::eventPayload(event), false);
    }
}

void mqttPublisher::stop() {
    if (stopping) {
        return;
    }
    stopping = true;
    if (!online) {
        // When not connected, stopped is emitted on a later turn of the event loop, so it never
        // arrives during the stop() call itself.
        QTimer::singleShot(0, this, &mqttPublisher::tellStopped);
        return;
    }
    // A clean leave publishes no will: the status says so itself, first.
    publish(topics->status(), offlineWord, true);
    mosquitto_disconnect(client);
    // If the broker never confirms the disconnect, stopped still follows after stopMs.
    QTimer::singleShot(stopMs, this, &mqttPublisher::tellStopped);
}

void mqttPublisher::tellStopped() {
    if (!stopTold) {
        stopTold = true;
        emit stopped();
    }
}
