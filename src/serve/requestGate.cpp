// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/requestGate.h"

#include "serve/apiKey.h"
#include "serve/appKeys.h"

#include <QUrl>

#include <arpa/inet.h>

// key is held by reference, so the apiKey must outlive the gate; with apps null, only the main key
// is ever accepted.
requestGate::requestGate(const apiKey &key, bool loopbackOnly, appKeys *apps)
    : key(key), loopbackOnly(loopbackOnly), apps(apps) {}

namespace {

// Builds the only kind of verdict with allowed false; its reason is what the refused client is
// shown.
requestGate::verdict refusal(const QString &reason) {
    requestGate::verdict no;
    no.allowed = false;
    no.reason = reason;
    return no;
}

} // namespace

bool requestGate::namesThisMachine(const QByteArray &host) {
    if (host.isEmpty()) {
        return false;
    }
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setAuthority(QString::fromLatin1(host), QUrl::StrictMode);
    if (!url.isValid() || !url.userInfo().isEmpty() || url.host().isEmpty()) {
        return false;
    }
    const QString name = url.host();
    // Only the bare name matches, in any case; "LocalHost" passes, "a.localhost" does not.
    if (name.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) {
        return true;
    }
    const QByteArray text = name.toLatin1();
    in_addr v4{};
    if (inet_pton(AF_INET, text.constData(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    return inet_pton(AF_INET6, text.constData(), &v6) == 1 &&
           (IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127));
}

bool requestGate::needsKey(const QString &path) {
    // How an app asks for a key of its own.
    if (path == QLatin1String("/plugin/appkeys/probe") ||
        path == QLatin1String("/plugin/appkeys/request") ||
        path.startsWith(QLatin1String("/plugin/appkeys/request/"))) {
        return false;
    }
    for (const char *root : {"/api", "/plugin", "/downloads"}) {
        const QLatin1String prefix(root);
        // The match stops at a segment boundary: "/api" and "/api/job" need the key, "/apikey"
        // does not.
        if (path == prefix || path.startsWith(prefix + QLatin1Char('/'))) {
            return true;
        }
    }
    return false;
}

requestGate::verdict requestGate::check(const QString &path, const QByteArray &host,
                                        const QByteArray &apiKeyHeader,
                                        const QByteArray &authorization) const {
    // This runs before the path test, so a foreign Host is refused even on routes that need no
    // key.
    if (loopbackOnly && !namesThisMachine(host)) {
        return refusal(QStringLiteral("Host header names another machine: this server answers "
                                      "requests for localhost only"));
    }
    if (!needsKey(path)) {
        return {};
    }
    // X-Api-Key wins; Authorization is read only when that header is missing or blank.
    QByteArray offered = apiKeyHeader.trimmed();
    if (offered.isEmpty()) {
        const QByteArray bearer = authorization.trimmed();
        const int space = bearer.indexOf(' ');
        // The scheme is matched in any case: "Bearer abc" gives "abc". Any other scheme, such as
        // Basic, leaves nothing offered.
        if (space > 0 && bearer.left(space).toLower() == "bearer") {
            offered = bearer.mid(space + 1).trimmed();
        }
    }
    if (offered.isEmpty()) {
        return refusal(QStringLiteral("No API key given: send it as X-Api-Key (see "
                                      "`usbprint-serve --show-key`)"));
    }
    if (key.matches(offered)) {
        return {};
    }
    // A null owner means the key is no app's.
    const QString app = apps ? apps->owner(offered) : QString();
    if (app.isNull()) {
        return refusal(QStringLiteral("Invalid API key"));
    }
    requestGate::verdict yes;
    yes.app = app;
    return yes;
}
