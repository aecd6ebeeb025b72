// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "notify/printEvent.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

// What one printer publishes on MQTT, and where: usbprint/SERIAL/status, /state and /event/NAME,
// and Home Assistant's discovery configs under the prefix, for one device per printer.
class mqttTopics {
public:
    struct message {
        QString topic;
        QByteArray payload;
    };

    // page: the server's page where others can reach it, or empty.
    mqttTopics(const QString &serial, const QString &prefix, const QString &page,
               const QString &version);

    QString status() const { return root + QStringLiteral("/status"); }
    QString state() const { return root + QStringLiteral("/state"); }
    QString event(printEvent::kind what) const;
    // Where Home Assistant says it has started.
    QString assistantStatus() const { return prefix + QStringLiteral("/status"); }

    // The retained configs: the sensors, the binary sensor and the device triggers.
    QList<message> discovery() const;
    static QByteArray statePayload(const QJsonObject &state);
    static QByteArray eventPayload(const printEvent &event);

private:
    QJsonObject entity(const QString &key, const QString &name) const;
    message config(const QString &component, const QString &key, QJsonObject body) const;

    QString node;
    QString root;
    QString prefix;
    QJsonObject device;
};
