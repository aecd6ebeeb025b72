// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/access/apiKey.h"
#include "serve/access/appKeys.h"
#include "serve/access/requestGate.h"
#include "serve/net/listenSockets.h"

#include <QTemporaryDir>
#include <QtTest>

#include "socketAddresses.h"

namespace {
const QByteArray sample("KEY");
// The machine's host name; this name and its ".local" form pass only when the gate is not
// loopback-only.
const QString machine = QStringLiteral("workshop.lan");
// Names that are accepted as Host both on loopback and beyond it, in any case and with a trailing
// dot.
const QStringList given{QStringLiteral("printer.example")};

// Builds a GET request from a path, a Host and an optional X-Api-Key value; tests set any other
// field afterwards.
requestGate::asked asking(const QString &path, const QByteArray &host,
                          const QByteArray &apiKey = {}) {
    requestGate::asked request;
    request.method = "GET";
    request.path = path;
    request.host = host;
    request.apiKey = apiKey;
    return request;
}

// Loads or creates an API key in a fresh temporary folder; if that fails, qFatal ends the run, and
// the folder is removed when the fixture goes out of scope.
struct keyFixture {
    QTemporaryDir dir;
    apiKey key;
    keyFixture() {
        QString error;
        if (!key.loadOrCreate(dir.path() + QStringLiteral("/api-key"), error)) {
            qFatal("%s", qPrintable(error));
        }
    }
};
} // namespace

class tst_requestGate : public QObject {
    Q_OBJECT
private slots:
    void hostHeader_data();
    void hostHeader();
    void check_data();
    void check();
    void appKeyNamed();
    void servedNames_data();
    void servedNames();
    void origins_data();
    void origins();
    void jsonBodies_data();
    void jsonBodies();
    void loopbackFollowsTheSockets_data();
    void loopbackFollowsTheSockets();
};

// namesThisMachine accepts localhost in any case, any 127.x.x.x address and [::1], each with or
// without a port.
void tst_requestGate::hostHeader_data() {
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<bool>("local");
    QTest::newRow("localhost") << QByteArray("localhost") << true;
    QTest::newRow("localhost with port") << QByteArray("LocalHost:8765") << true;
    QTest::newRow("127.0.0.1") << QByteArray("127.0.0.1:8765") << true;
    QTest::newRow("127.1.2.3") << QByteArray("127.1.2.3") << true;
    QTest::newRow("::1") << QByteArray("[::1]:8765") << true;
    QTest::newRow("another name") << QByteArray("evil.example") << false;
    // Names that only begin like a loopback address or localhost, and Hosts carrying user info
    // before '@', are refused.
    QTest::newRow("rebinding name") << QByteArray("127.0.0.1.evil.example") << false;
    QTest::newRow("localhost subdomain") << QByteArray("localhost.evil.example") << false;
    QTest::newRow("user info") << QByteArray("localhost@evil.example") << false;
    QTest::newRow("LAN address") << QByteArray("192.168.1.2:8765") << false;
    // A missing Host names nothing.
    QTest::newRow("missing") << QByteArray() << false;
}

void tst_requestGate::hostHeader() {
    QFETCH(QByteArray, host);
    QFETCH(bool, local);
    QCOMPARE(requestGate::namesThisMachine(host), local);
}

// Each row is one request against a gate with no options: the path, the Host, the key headers, and
// whether it passes.
void tst_requestGate::check_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QByteArray>("apiKeyHeader");
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<bool>("allowed");
    const QByteArray key = sample;
    const QByteArray local("127.0.0.1:8765");
    QTest::newRow("X-Api-Key") << "/api/version" << local << key << QByteArray() << true;
    // A Bearer token works like X-Api-Key, with the scheme word matched in any case.
    QTest::newRow("bearer") << "/api/job" << local << QByteArray() << "Bearer " + key << true;
    QTest::newRow("bearer any case")
        << "/api/job" << local << QByteArray() << "bearer " + key << true;
    QTest::newRow("no key") << "/api/version" << local << QByteArray() << QByteArray() << false;
    // A 32-character key that is not the real one is refused.
    QTest::newRow("wrong key") << "/api/version" << local << QByteArray(32, 'a') << QByteArray()
                               << false;
    // The Basic scheme is refused even when it carries the right key.
    QTest::newRow("basic auth") << "/api/version" << local << QByteArray() << "Basic " + key
                                << false;
    QTest::newRow("plugin needs it")
        << "/plugin/usbprint/thumbnail/a.gcode" << local << QByteArray() << QByteArray() << false;
    QTest::newRow("the apps' keys are managed with it")
        << "/plugin/usbprint/appkeys" << local << QByteArray() << QByteArray() << false;
    // How an app asks for a key of its own.
    QTest::newRow("probe needs none")
        << "/plugin/appkeys/probe" << local << QByteArray() << QByteArray() << true;
    QTest::newRow("request needs none")
        << "/plugin/appkeys/request" << local << QByteArray() << QByteArray() << true;
    QTest::newRow("its poll needs none")
        << "/plugin/appkeys/request/00ff" << local << QByteArray() << QByteArray() << true;
    // "requests" is not under "request", so key-free paths match whole path segments rather than
    // any prefix.
    QTest::newRow("a look-alike needs it")
        << "/plugin/appkeys/requests" << local << QByteArray() << QByteArray() << false;
    // Key-free paths are still refused when Host names another machine.
    QTest::newRow("no key past the Host rule")
        << "/plugin/appkeys/probe" << QByteArray("evil.example") << QByteArray() << QByteArray()
        << false;
    QTest::newRow("downloads need it")
        << "/downloads/files/local/a.gcode" << local << QByteArray() << QByteArray() << false;
    QTest::newRow("the push channel needs none")
        << "/sockjs/websocket" << local << QByteArray() << QByteArray() << true;
    QTest::newRow("elsewhere no key") << "/" << local << QByteArray() << QByteArray() << true;
    // "/apiary" does not fall under "/api", so it is treated like any other path that needs no
    // key.
    QTest::newRow("apiary is not api")
        << "/apiary" << local << QByteArray() << QByteArray() << true;
    // The right key does not make up for a foreign Host.
    QTest::newRow("foreign host, right key")
        << "/api/version" << QByteArray("evil.example") << key << QByteArray() << false;
}

void tst_requestGate::check() {
    QFETCH(QString, path);
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, apiKeyHeader);
    QFETCH(QByteArray, authorization);
    QFETCH(bool, allowed);
    QTemporaryDir dir;
    apiKey key;
    QString error;
    // Each row makes a fresh key in its own temporary folder.
    QVERIFY(key.loadOrCreate(dir.path() + QStringLiteral("/api-key"), error));
    // The table's key stands for the one just made.
    const auto real = [&key](QByteArray text) { return text.replace(sample, key.text()); };
    apiKeyHeader = real(apiKeyHeader);
    authorization = real(authorization);
    const requestGate gate(key, {});
    requestGate::asked request = asking(path, host, apiKeyHeader);
    request.authorization = authorization;
    const requestGate::verdict verdict = gate.check(request);
    QCOMPARE(verdict.allowed, allowed);
    // A reason is given exactly when the request is refused.
    QCOMPARE(verdict.reason.isEmpty(), allowed);
    // The refusal reason must never contain the key text.
    QVERIFY(!verdict.reason.contains(QString::fromLatin1(key.text())));
}

// An app's own key passes as the main key does, named; once revoked it does not.
void tst_requestGate::appKeyNamed() {
    QTemporaryDir dir;
    apiKey key;
    QString error;
    QVERIFY(key.loadOrCreate(dir.path() + QStringLiteral("/api-key"), error));
    // The app keys are kept in a JSON file next to the main key, in the same temporary folder.
    appKeys apps(dir.path() + QStringLiteral("/app-keys.json"));
    // allow returns the new app's key, or an empty array with error set when it fails.
    const QByteArray own = apps.allow(QStringLiteral("Phone"), error);
    QVERIFY2(!own.isEmpty(), qPrintable(error));
    // The gate is given the app keys by pointer, so the revoke below takes effect without
    // rebuilding the gate.
    const requestGate gate(key, {}, &apps);
    const QString job = QStringLiteral("/api/job");
    const QByteArray local("localhost");
    requestGate::verdict verdict = gate.check(asking(job, local, own));
    QVERIFY(verdict.allowed);
    // An app key is accepted through either header, and the verdict names the app it belongs to.
    QCOMPARE(verdict.app, QStringLiteral("Phone"));
    requestGate::asked bearer = asking(job, local);
    bearer.authorization = "Bearer " + own;
    verdict = gate.check(bearer);
    QCOMPARE(verdict.app, QStringLiteral("Phone"));
    verdict = gate.check(asking(job, local, key.text()));
    // The main key passes with no app name.
    QVERIFY(verdict.allowed && verdict.app.isEmpty());
    QVERIFY(apps.revoke(QStringLiteral("Phone"), error));
    // After revoke, the same app key is refused, and the reason does not repeat it.
    verdict = gate.check(asking(job, local, own));
    QVERIFY(!verdict.allowed);
    QVERIFY(!verdict.reason.contains(QString::fromLatin1(own)));
}

// The names a request may give in Host, on loopback and beyond it.
void tst_requestGate::servedNames_data() {
    // Each row is checked twice: against a loopback-only gate and against one reachable beyond
    // loopback.
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<bool>("onLoopback");
    QTest::addColumn<bool>("beyondIt");
    QTest::newRow("localhost") << QByteArray("localhost:8765") << true << true;
    QTest::newRow("a loopback address") << QByteArray("127.0.0.1:8765") << true << true;
    QTest::newRow("::1") << QByteArray("[::1]:8765") << true << true;
    // A given name passes in both modes, with or without a port.
    QTest::newRow("a name given") << QByteArray("printer.example:8765") << true << true;
    QTest::newRow("a name given, any case, rooted")
        << QByteArray("Printer.Example.") << true << true;
    // The machine's own name and its .local form, in any case, pass only when the gate is not
    // loopback-only.
    QTest::newRow("the host name") << QByteArray("workshop.lan:8765") << false << true;
    QTest::newRow("its .local name") << QByteArray("WORKSHOP.local") << false << true;
    QTest::newRow("a rebinding page's name") << QByteArray("attacker.example") << false << false;
    // A given name used as a prefix of another domain does not count as that name.
    QTest::newRow("under a given name")
        << QByteArray("printer.example.attacker.example") << false << false;
    QTest::newRow("another .local name") << QByteArray("other.local") << false << false;
    QTest::newRow("an address of another machine") << QByteArray("192.0.2.1") << false << false;
    // The wildcard address is not a name this machine serves.
    QTest::newRow("the wildcard") << QByteArray("0.0.0.0:8765") << false << false;
    QTest::newRow("user info") << QByteArray("x@printer.example") << false << false;
    QTest::newRow("missing") << QByteArray() << false << false;
}

// The path needs no key, so only the Host rule decides each row.
void tst_requestGate::servedNames() {
    QFETCH(QByteArray, host);
    QFETCH(bool, onLoopback);
    QFETCH(bool, beyondIt);
    keyFixture f;
    // The third option says whether the gate is loopback-only.
    const requestGate loopback(f.key, {machine, given, true});
    const requestGate network(f.key, {machine, given, false});
    const requestGate::asked request = asking(QStringLiteral("/plugin/appkeys/request"), host);
    QCOMPARE(loopback.check(request).allowed, onLoopback);
    const requestGate::verdict verdict = network.check(request);
    QCOMPARE(verdict.allowed, beyondIt);
    QCOMPARE(verdict.status, 403);
}

// A browser's request is served only from the page of the Host it asks.
void tst_requestGate::origins_data() {
    QTest::addColumn<QByteArray>("origin");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<bool>("allowed");
    const QByteArray local("127.0.0.1:8765");
    // With no Origin, as from curl, slicers and managers, the request passes.
    QTest::newRow("none: curl, slicers, managers") << QByteArray() << local << true;
    QTest::newRow("its own page") << QByteArray("http://127.0.0.1:8765") << local << true;
    QTest::newRow("its own page, by name")
        << QByteArray("http://LocalHost:8765") << QByteArray("localhost:8765") << true;
    // An https Origin without a port means 443, so it matches a Host with no port or with :443.
    QTest::newRow("behind a TLS proxy")
        << QByteArray("https://printer.example") << QByteArray("printer.example") << true;
    QTest::newRow("behind a TLS proxy, port said")
        << QByteArray("https://printer.example") << QByteArray("printer.example:443") << true;
    // An http Origin without a port means 80.
    QTest::newRow("default port") << QByteArray("http://printer.example")
                                  << QByteArray("printer.example:80") << true;
    QTest::newRow("another site") << QByteArray("http://attacker.example") << local << false;
    QTest::newRow("another port") << QByteArray("http://127.0.0.1:8080") << local << false;
    QTest::newRow("no port for another") << QByteArray("http://127.0.0.1") << local << false;
    // The scheme must fit the port: http with port 443 is refused.
    QTest::newRow("plain http behind a TLS proxy's port")
        << QByteArray("http://printer.example") << QByteArray("printer.example:443") << false;
    QTest::newRow("a look-alike") << QByteArray("http://127.0.0.1.attacker.example:8765") << local
                                  << false;
    // An opaque "null" origin, a file origin, user info and a path are each refused.
    QTest::newRow("opaque") << QByteArray("null") << local << false;
    QTest::newRow("a file") << QByteArray("file://") << local << false;
    QTest::newRow("user info") << QByteArray("http://a@127.0.0.1:8765") << local << false;
    QTest::newRow("with a path") << QByteArray("http://127.0.0.1:8765/x") << local << false;
    // Origin and Host agree here, but the Host itself is not served, so the request is refused.
    QTest::newRow("a rebinding page, Host and all") << QByteArray("http://attacker.example:8765")
                                                    << QByteArray("attacker.example:8765") << false;
}

// The gate is not loopback-only, so the given and machine names are served.
void tst_requestGate::origins() {
    QFETCH(QByteArray, origin);
    QFETCH(QByteArray, host);
    QFETCH(bool, allowed);
    keyFixture f;
    const requestGate gate(f.key, {machine, given, false});
    // All three paths need no key, so only the Origin rule decides each one.
    for (const QString &path : {QStringLiteral("/"), QStringLiteral("/sockjs/websocket"),
                                QStringLiteral("/plugin/appkeys/request")}) {
        requestGate::asked request = asking(path, host);
        request.origin = origin;
        QVERIFY2(gate.check(request).allowed == allowed, qPrintable(path));
    }
}

// A JSON body must say so; 415 otherwise, wherever the key would let it through.
void tst_requestGate::jsonBodies_data() {
    // Each row is a POST with a content type, a body length and whether the key is sent; status is
    // 0 when the request must pass.
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<qint64>("length");
    QTest::addColumn<bool>("keyed");
    QTest::addColumn<int>("status"); // 0: allowed
    const QString request = QStringLiteral("/plugin/appkeys/request");
    const QString decide = QStringLiteral("/plugin/usbprint/appkeys/decide");
    QTest::newRow("JSON") << QByteArray("POST") << request << QByteArray("application/json")
                          << qint64(16) << true << 0;
    // The media type is compared without regard to case, and parameters after ';' are ignored.
    QTest::newRow("JSON with a charset")
        << QByteArray("POST") << request << QByteArray("Application/JSON; charset=utf-8")
        << qint64(16) << true << 0;
    QTest::newRow("plain text") << QByteArray("POST") << request << QByteArray("text/plain")
                                << qint64(16) << true << 415;
    QTest::newRow("a form") << QByteArray("POST") << request
                            << QByteArray("application/x-www-form-urlencoded") << qint64(16) << true
                            << 415;
    // application/jsonp does not count as JSON.
    QTest::newRow("a look-alike") << QByteArray("POST") << request
                                  << QByteArray("application/jsonp") << qint64(16) << true << 415;
    QTest::newRow("none said") << QByteArray("POST") << request << QByteArray() << qint64(16)
                               << true << 415;
    // Key-protected paths such as decide and /api/job are held to the JSON rule too.
    QTest::newRow("decide as text")
        << QByteArray("POST") << decide << QByteArray("text/plain") << qint64(16) << true << 415;
    QTest::newRow("cancel as text") << QByteArray("POST") << QStringLiteral("/api/job")
                                    << QByteArray("text/plain") << qint64(20) << true << 415;
    // A body length of 0 skips the type check, so a form type with no body passes.
    QTest::newRow("no body: a passive login in the query")
        << QByteArray("POST") << QStringLiteral("/api/login")
        << QByteArray("application/x-www-form-urlencoded") << qint64(0) << true << 0;
    // The upload path takes a multipart form body.
    QTest::newRow("the upload's form")
        << QByteArray("POST") << QStringLiteral("/api/files/local")
        << QByteArray("multipart/form-data; boundary=x") << qint64(1000) << true << 0;
    // Without a key the request is refused with 403 before its type is looked at, so 415 never
    // shows.
    QTest::newRow("no key comes before the type")
        << QByteArray("POST") << QStringLiteral("/api/job") << QByteArray("text/plain")
        << qint64(20) << false << 403;
}

void tst_requestGate::jsonBodies() {
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, type);
    QFETCH(qint64, length);
    QFETCH(bool, keyed);
    QFETCH(int, status);
    keyFixture f;
    const requestGate gate(f.key, {});
    // The main key is sent through X-Api-Key only on rows marked keyed.
    requestGate::asked request = asking(path, "localhost", keyed ? f.key.text() : QByteArray());
    request.method = method;
    request.contentType = type;
    request.bodyLength = length;
    const requestGate::verdict verdict = gate.check(request);
    QCOMPARE(verdict.allowed, status == 0);
    // The status is compared only for refused requests.
    if (status != 0) {
        QCOMPARE(verdict.status, status);
    }
}

// Beyond loopback the machine's own names pass too, whatever --listen said; a foreign Host never
// does.
void tst_requestGate::loopbackFollowsTheSockets_data() {
    // Each row lists the addresses bound, separated by spaces, and whether the machine's name then
    // passes as Host.
    QTest::addColumn<QString>("bound");
    QTest::addColumn<bool>("machineNameAllowed");
    QTest::newRow("127.0.0.1") << "127.0.0.1" << false;
    QTest::newRow("::1") << "::1" << false;
    QTest::newRow("both loopbacks (localhost, lo)") << "127.0.0.1 ::1" << false;
    QTest::newRow("127.0.0.2") << "127.0.0.2" << false;
    // Wildcard or LAN addresses reach beyond loopback and let the machine's name through.
    QTest::newRow("IPv4 wildcard") << "0.0.0.0" << true;
    QTest::newRow("IPv6 wildcard") << "::" << true;
    QTest::newRow("a LAN address") << "192.0.2.1" << true;
    // One non-loopback address is enough to make the gate not loopback-only.
    QTest::newRow("an interface with loopback and a LAN address") << "127.0.0.1 192.0.2.1" << true;
}

void tst_requestGate::loopbackFollowsTheSockets() {
    QFETCH(QString, bound);
    QFETCH(bool, machineNameAllowed);
    keyFixture f;
    // The loopback-only flag comes from the bound sockets rather than being set by hand.
    const requestGate gate(f.key,
                           {machine, {}, listenSockets::loopbackOnly(socketAddresses(bound))});
    // A foreign Host is refused whatever is bound.
    QVERIFY(!gate.check(asking(QStringLiteral("/"), "evil.example")).allowed);
    QCOMPARE(gate.check(asking(QStringLiteral("/"), "workshop.lan:8765")).allowed,
             machineNameAllowed);
    // A loopback address as Host passes in every case.
    QVERIFY(gate.check(asking(QStringLiteral("/"), "127.0.0.1:8765")).allowed);
}

QTEST_GUILESS_MAIN(tst_requestGate)
#include "tst_requestGate.moc"
