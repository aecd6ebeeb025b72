// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "notify/hostStatus.h"
#include "notify/mqttTopics.h"
#include "notify/printEvent.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <clock/steadyClock.h>

#include <memory>

struct mosquitto;

// One printer on an MQTT broker: its status (with the broker's will), its state at most once a
// second, its events, and Home Assistant's discovery, published again whenever the broker or
// Home Assistant comes back. libmosquitto's loop runs on a thread of its own and hands what it
// hears to this object's thread by queued calls alone, so nothing here ever waits for the
// broker.
class mqttPublisher : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 stateGapMs = 1000;
    static constexpr int stopMs = 2000;

    struct settings {
        QUrl broker;         // mqtt://HOST[:PORT] or mqtts://HOST[:PORT]
        QString caFile;      // for mqtts; empty: the system's CAs
        QString credentials; // a file with one line USER:PASSWORD; empty: none
        QString prefix = QStringLiteral("homeassistant");
        QString page; // the server's page where others can reach it, or empty
        QString version;
    };

    explicit mqttPublisher(const settings &how, steadyClock clock = {}, QObject *parent = nullptr);
    ~mqttPublisher() override;

    // ~/.config/usbprint/mqtt-credentials
    static QString defaultCredentials();
    // Reads the URL and the credentials; false with error set for the user.
    bool prepare(QString &error);
    // The page's address for Home Assistant, once it is known; before the first state.
    void setPage(const QString &page) { how.page = page; }

    // The printer and its job now. The first serial number seen names the topics and opens the
    // connection.
    void noteState(const printerStatus &printer, const jobStatus &job);
    void tell(const printEvent &event);
    // Publishes offline and leaves the broker cleanly; stopped follows once it has left, at
    // once when not connected, and after at most stopMs when the broker does not answer.
    void stop();

signals:
    void trouble(const QString &line);
    void stopped();

private:
    // libmosquitto's callbacks, on its thread.
    static void onConnect(mosquitto *, void *self, int code);
    static void onDisconnect(mosquitto *, void *self, int code);
    static void onMessage(mosquitto *, void *self, const struct mosquitto_message *message);

    void connected(int code);
    void disconnected(int code);
    void heard(const QString &topic, const QByteArray &payload);
    void publishAll();
    void stateDue();
    void publishState();
    bool publish(const QString &topic, const QByteArray &payload, bool retain);
    void open();
    void tellStopped();

    settings how;
    steadyClock clock;
    mosquitto *client = nullptr;
    std::unique_ptr<mqttTopics> topics;
    QString user;
    QString password;
    QByteArray stateNow;
    qint64 sentAtMs = -stateGapMs;
    QTimer stateLater;
    bool online = false;
    bool stopping = false;
    bool stopTold = false;
    bool troubleTold = false;
};
