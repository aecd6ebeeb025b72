// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/access/requestGate.h"

#include "serve/access/apiKey.h"
#include "serve/access/appKeys.h"
#include "serve/access/routeTable.h"

#include <QUrl>

#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>

// key is held by reference, so the apiKey must outlive the gate. apps may be null, and then only
// the main key opens keyed routes.
requestGate::requestGate(const apiKey &key, names served, appKeys *apps)
    : key(key), served(std::move(served)), apps(apps) {}

namespace {

requestGate::verdict refusal(int status, const QString &reason) {
    requestGate::verdict no;
    no.allowed = false;
    no.status = status;
    no.reason = reason;
    return no;
}

// The authority of a Host header as a URL of scheme; invalid when it is no host with an
// optional port.
QUrl authority(const QByteArray &host, const QString &scheme) {
    QUrl url;
    // An empty Host header gives an invalid URL, and callers refuse it.
    if (host.isEmpty()) {
        return url;
    }
    url.setScheme(scheme);
    // StrictMode rejects malformed authorities. Userinfo such as "user@host" is refused just
    // below, as is a port with no host.
    url.setAuthority(QString::fromLatin1(host), QUrl::StrictMode);
    if (!url.isValid() || !url.userInfo().isEmpty() || url.host().isEmpty()) {
        return QUrl();
    }
    return url;
}

// A trailing dot names the same host; compared without it.
QString bareName(QString name) {
    // For example, "Printer.Local." and "printer.local" compare equal.
    if (name.endsWith(QLatin1Char('.'))) {
        name.chop(1);
    }
    return name.toLower();
}

bool sameName(const QString &a, const QString &b) {
    // An empty name never matches, so an empty machine name or given name admits nothing.
    return !a.isEmpty() && bareName(a) == bareName(b);
}

// Whether text is an IP address one of this machine's interfaces holds now: addresses come and
// go with the network, so they are read at each ask.
bool holdsAddress(const QString &text) {
    const QByteArray literal = text.toLatin1();
    in_addr v4{};
    in6_addr v6{};
    const bool isV4 = inet_pton(AF_INET, literal.constData(), &v4) == 1;
    // A host name that is no IP literal is never held. The interfaces are asked only for literals.
    if (!isV4 && inet_pton(AF_INET6, literal.constData(), &v6) != 1) {
        return false;
    }
    ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0) {
        return false;
    }
    bool held = false;
    // The loop stops at the first interface holding the address. Entries without an address, or of
    // another family, are skipped.
    for (const ifaddrs *one = all; one && !held; one = one->ifa_next) {
        if (!one->ifa_addr) {
            continue;
        }
        if (isV4 && one->ifa_addr->sa_family == AF_INET) {
            held =
                reinterpret_cast<const sockaddr_in *>(one->ifa_addr)->sin_addr.s_addr == v4.s_addr;
        } else if (!isV4 && one->ifa_addr->sa_family == AF_INET6) {
            held = std::memcmp(&reinterpret_cast<const sockaddr_in6 *>(one->ifa_addr)->sin6_addr,
                               &v6, sizeof v6) == 0;
        }
    }
    freeifaddrs(all);
    return held;
}

} // namespace

bool requestGate::namesThisMachine(const QByteArray &host) {
    const QUrl url = authority(host, QStringLiteral("http"));
    if (!url.isValid()) {
        return false;
    }
    const QString name = url.host();
    if (sameName(name, QStringLiteral("localhost"))) {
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

bool requestGate::sameOrigin(const QByteArray &origin, const QByteArray &host) {
    const QUrl from(QString::fromLatin1(origin), QUrl::StrictMode);
    const QString scheme = from.scheme();
    if (!from.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        from.host().isEmpty() || !from.userInfo().isEmpty() || !from.path().isEmpty() ||
        from.hasQuery() || from.hasFragment()) {
        return false;
    }
    // Behind a TLS proxy the page's origin is https while the Host it forwards is the same.
    const QUrl own = authority(host, scheme);
    const int defaultPort = scheme == QLatin1String("https") ? 443 : 80;
    return own.isValid() && sameName(from.host(), own.host()) &&
           from.port(defaultPort) == own.port(defaultPort);
}

bool requestGate::servedName(const QByteArray &host) const {
    // Localhost and loopback names pass everywhere, even when the server listens beyond loopback.
    if (namesThisMachine(host)) {
        return true;
    }
    const QUrl url = authority(host, QStringLiteral("http"));
    if (!url.isValid()) {
        return false;
    }
    const QString name = url.host();
    for (const QString &given : served.given) {
        if (sameName(name, given)) {
            return true;
        }
    }
    // On loopback only the given names count besides localhost. The machine name, the .local name
    // and interface addresses are tried only otherwise.
    if (served.loopbackOnly) {
        return false;
    }
    // For example, machine "printer.example.org" also admits "printer.local", as well as the full
    // name itself.
    const QString shortName = served.machine.section(QLatin1Char('.'), 0, 0);
    return sameName(name, served.machine) ||
           (!shortName.isEmpty() && sameName(name, shortName + QLatin1String(".local"))) ||
           holdsAddress(name);
}

requestGate::verdict requestGate::check(const asked &request) const {
    // Checks run in this order: Host, Origin, key, then body type. The first one that fails
    // decides the refusal.
    if (!servedName(request.host)) {
        return refusal(403, QStringLiteral("Host header names another server: give its name to "
                                           "usbprint-serve with --host-name"));
    }
    // A request without an Origin, such as one from a non-browser client, skips this check.
    if (!request.origin.isEmpty() && !sameOrigin(request.origin, request.host)) {
        return refusal(403, QStringLiteral("Origin is another site: only this server's own page "
                                           "may ask from a browser"));
    }
    requestGate::verdict yes;
    if (routeTable::needsKey(request.path)) {
        // X-Api-Key wins. Authorization is read only when X-Api-Key is empty, and its scheme word
        // "Bearer" may be in any case.
        QByteArray offered = request.apiKey.trimmed();
        if (offered.isEmpty()) {
            const QByteArray bearer = request.authorization.trimmed();
            const int space = bearer.indexOf(' ');
            if (space > 0 && bearer.left(space).toLower() == "bearer") {
                offered = bearer.mid(space + 1).trimmed();
            }
        }
        if (offered.isEmpty()) {
            return refusal(403, QStringLiteral("No API key given: send it as X-Api-Key (see "
                                               "`usbprint-serve --show-key`)"));
        }
        if (!key.matches(offered)) {
            // Only a key that is not the main one is tried as an app key. owner notes the use as a
            // side effect, and a null name means no app holds the key.
            yes.app = apps ? apps->owner(offered) : QString();
            if (yes.app.isNull()) {
                return refusal(403, QStringLiteral("Invalid API key"));
            }
        }
    }
    // The media type before its parameters (charset and the like).
    const QByteArray type = request.contentType.split(';').value(0).trimmed().toLower();
    // A request with an empty body is not checked. For example, "application/json; charset=utf-8"
    // passes as "application/json".
    if (request.bodyLength > 0 && routeTable::takesJson(request.method, request.path) &&
        type != "application/json") {
        return refusal(415, QStringLiteral("Send the body as Content-Type: application/json"));
    }
    // yes.app stays a null string for the main key or for routes that need none.
    return yes;
}
