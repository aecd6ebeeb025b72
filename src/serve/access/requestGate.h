// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class apiKey;
class appKeys;

// Who may ask. The Host header must name this server: on loopback localhost or a loopback
// address, beyond it also an address of this machine, its host name or its .local name; and
// everywhere a name it was given (a DNS name, a proxy in front). A web page reached through DNS
// rebinding names its own host. A request from a browser that carries an Origin is served only
// when that origin is the request's own Host, so no other site's page is. Under /api, /plugin and
// /downloads only a client with the key or an app's own key passes, as X-Api-Key or a bearer
// token, never the key in the URL; the few routes an app asks for its key through need none.
// A JSON body must say so: another site's plain-text or form POST cannot reach a route then
// without a preflight, which is refused. The routes themselves are routeTable's.
class requestGate {
public:
    struct names {
        QString machine;   // the host name; empty for none
        QStringList given; // --host-name
        bool loopbackOnly = true;
    };
    // apps: the apps' own keys, when they are taken.
    requestGate(const apiKey &key, names served, appKeys *apps = nullptr);

    // The headers as received, empty when absent.
    struct asked {
        QByteArray method;
        QString path;
        QByteArray host;
        QByteArray origin;
        QByteArray apiKey;
        QByteArray authorization;
        QByteArray contentType;
        qint64 bodyLength = 0;
    };
    struct verdict {
        bool allowed = true;
        int status = 403;
        QString reason; // for the refusal when not allowed
        QString app;    // the app whose key came; empty for the main key or none
    };
    verdict check(const asked &request) const;

    // Whether host (a Host header) names localhost or a loopback address, with or without a port.
    static bool namesThisMachine(const QByteArray &host);
    // Whether origin (an Origin header) is the scheme, host and port that host names.
    static bool sameOrigin(const QByteArray &origin, const QByteArray &host);

private:
    bool servedName(const QByteArray &host) const;

    const apiKey &key;
    names served;
    appKeys *apps;
};
