// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

class apiKey;
class appKeys;

// Who may ask: on a loopback address only a Host header that names this machine (a web page
// reached through DNS rebinding names its own host), and under /api, /plugin and /downloads only a
// client with the key or an app's own key, as X-Api-Key or a bearer token. Never the key in the
// URL. The few routes an app asks for its key through need none.
class requestGate {
public:
    // apps: the apps' own keys, when they are taken.
    requestGate(const apiKey &key, bool loopbackOnly, appKeys *apps = nullptr);

    struct verdict {
        bool allowed = true;
        QString reason; // for the 403 when not allowed
        QString app;    // the app whose key came; empty for the main key or none
    };
    // host, apiKeyHeader and authorization are the headers as received, empty when absent.
    verdict check(const QString &path, const QByteArray &host, const QByteArray &apiKeyHeader,
                  const QByteArray &authorization) const;

    // Whether host (a Host header) names localhost or a loopback address, with or without a port.
    static bool namesThisMachine(const QByteArray &host);
    // Whether path needs the key.
    static bool needsKey(const QString &path);

private:
    const apiKey &key;
    bool loopbackOnly;
    appKeys *apps;
};
