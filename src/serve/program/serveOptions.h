// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringList>

// What usbprint-serve was asked to do, read from its arguments (with the program name first).
class serveOptions {
public:
    enum class mode { serve, showKey, pair, keys, revoke, help, version, invalid };
    static constexpr quint16 defaultPort = 8765;

    static serveOptions parse(const QStringList &arguments);
    static QString helpText();

    mode what = mode::invalid;
    QString listen = QStringLiteral("localhost"); // 127.0.0.1 and ::1
    quint16 port = defaultPort;
    QString printer;       // an index or a serial number; empty: the first printer
    QStringList hostNames; // --host-name, lower case
    QString app;           // for mode::revoke
    QString notify;        // an Apprise configuration file; empty: the default one, if it exists
    QString mqtt;          // the MQTT broker's URL; empty: none
    QString mqttCa;        // the CA file for an mqtts broker; empty: the system's
    QString mqttPrefix = QStringLiteral("homeassistant"); // Home Assistant's discovery prefix
    QString error;                                        // for mode::invalid, in one line
};
