// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/apiKey.h"
#include "serve/appKeys.h"
#include "serve/listenSockets.h"
#include "serve/requestGate.h"

#include <QTemporaryDir>
#include <QtTest>

#include "socketAddresses.h"

namespace {
const QByteArray sample("KEY");
} // namespace

class tst_requestGate : public QObject {
    Q_OBJECT
private slots:
    void hostHeader_data();
    void hostHeader();
    void check_data();
    void check();
    void appKeyNamed();
    void loopbackFollowsTheSockets_data();
    void loopbackFollowsTheSockets();
};

void tst_requestGate::hostHeader_data() {
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<bool>("local");
    QTest::newRow("localhost") << QByteArray("localhost") << true;
    QTest::newRow("localhost with port") << QByteArray("LocalHost:8765") << true;
    QTest::newRow("127.0.0.1") << QByteArray("127.0.0.1:8765") << true;
    QTest::newRow("127.1.2.3") << QByteArray("127.1.2.3") << true;
    QTest::newRow("::1") << QByteArray("[::1]:8765") << true;
    QTest::newRow("another name") << QByteArray("evil.example") << false;
    QTest::newRow("rebinding name") << QByteArray("127.0.0.1.evil.example") << false;
    QTest::newRow("localhost subdomain") << QByteArray("localhost.evil.example") << false;
    QTest::newRow("user info") << QByteArray("localhost@evil.example") << false;
    QTest::newRow("LAN address") << QByteArray("192.168.1.2:8765") << false;
    QTest::newRow("missing") << QByteArray() << false;
}

void tst_requestGate::hostHeader() {
    QFETCH(QByteArray, host);
    QFETCH(bool, local);
    QCOMPARE(requestGate::namesThisMachine(host), local);
}

void tst_requestGate::check_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QByteArray>("apiKeyHeader");
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<bool>("allowed");
    const QByteArray key = sample;
    const QByteArray local("127.0.0.1:8765");
    QTest::newRow("X-Api-Key") << "/api/version" << local << key << QByteArray() << true;
    QTest::newRow("bearer") << "/api/job" << local << QByteArray() << "Bearer " + key << true;
    QTest::newRow("bearer any case")
        << "/api/job" << local << QByteArray() << "bearer " + key << true;
    QTest::newRow("no key") << "/api/version" << local << QByteArray() << QByteArray() << false;
    QTest::newRow("wrong key") << "/api/version" << local << QByteArray(32, 'a') << QByteArray()
                               << false;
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
    QTest::newRow("a look-alike needs it")
        << "/plugin/appkeys/requests" << local << QByteArray() << QByteArray() << false;
    QTest::newRow("no key past the loopback rule")
        << "/plugin/appkeys/probe" << QByteArray("evil.example") << QByteArray() << QByteArray()
        << false;
    QTest::newRow("downloads need it")
        << "/downloads/files/local/a.gcode" << local << QByteArray() << QByteArray() << false;
    QTest::newRow("the push channel needs none")
        << "/sockjs/websocket" << local << QByteArray() << QByteArray() << true;
    QTest::newRow("elsewhere no key") << "/" << local << QByteArray() << QByteArray() << true;
    QTest::newRow("apiary is not api")
        << "/apiary" << local << QByteArray() << QByteArray() << true;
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
    QVERIFY(key.loadOrCreate(dir.path() + QStringLiteral("/api-key"), error));
    // The table's key stands for the one just made.
    const auto real = [&key](QByteArray text) { return text.replace(sample, key.text()); };
    apiKeyHeader = real(apiKeyHeader);
    authorization = real(authorization);
    const requestGate gate(key, true);
    const requestGate::verdict verdict = gate.check(path, host, apiKeyHeader, authorization);
    QCOMPARE(verdict.allowed, allowed);
    QCOMPARE(verdict.reason.isEmpty(), allowed);
    QVERIFY(!verdict.reason.contains(QString::fromLatin1(key.text())));
}

// An app's own key passes as the main key does, named; once revoked it does not.
void tst_requestGate::appKeyNamed() {
    QTemporaryDir dir;
    apiKey key;
    QString error;
    QVERIFY(key.loadOrCreate(dir.path() + QStringLiteral("/api-key"), error));
    appKeys apps(dir.path() + QStringLiteral("/app-keys.json"));
    const QByteArray own = apps.allow(QStringLiteral("Phone"), error);
    QVERIFY2(!own.isEmpty(), qPrintable(error));
    const requestGate gate(key, true, &apps);
    const QByteArray local("localhost");
    requestGate::verdict verdict = gate.check(QStringLiteral("/api/job"), local, own, {});
    QVERIFY(verdict.allowed);
    QCOMPARE(verdict.app, QStringLiteral("Phone"));
    verdict = gate.check(QStringLiteral("/api/job"), local, {}, "Bearer " + own);
    QCOMPARE(verdict.app, QStringLiteral("Phone"));
    verdict = gate.check(QStringLiteral("/api/job"), local, key.text(), {});
    QVERIFY(verdict.allowed && verdict.app.isEmpty());
    QVERIFY(apps.revoke(QStringLiteral("Phone"), error));
    verdict = gate.check(QStringLiteral("/api/job"), local, own, {});
    QVERIFY(!verdict.allowed);
    QVERIFY(!verdict.reason.contains(QString::fromLatin1(own)));
}

// The Host check applies when every socket is bound to loopback, whatever --listen said.
void tst_requestGate::loopbackFollowsTheSockets_data() {
    QTest::addColumn<QString>("bound");
    QTest::addColumn<bool>("foreignHostAllowed");
    QTest::newRow("127.0.0.1") << "127.0.0.1" << false;
    QTest::newRow("::1") << "::1" << false;
    QTest::newRow("both loopbacks (localhost, lo)") << "127.0.0.1 ::1" << false;
    QTest::newRow("127.0.0.2") << "127.0.0.2" << false;
    QTest::newRow("IPv4 wildcard") << "0.0.0.0" << true;
    QTest::newRow("IPv6 wildcard") << "::" << true;
    QTest::newRow("a LAN address") << "192.0.2.1" << true;
    QTest::newRow("an interface with loopback and a LAN address") << "127.0.0.1 192.0.2.1" << true;
}

void tst_requestGate::loopbackFollowsTheSockets() {
    QFETCH(QString, bound);
    QFETCH(bool, foreignHostAllowed);
    QTemporaryDir dir;
    apiKey key;
    QString error;
    QVERIFY(key.loadOrCreate(dir.path() + QStringLiteral("/api-key"), error));
    const requestGate gate(key, listenSockets::loopbackOnly(socketAddresses(bound)));
    QCOMPARE(gate.check(QStringLiteral("/"), "evil.example", {}, {}).allowed, foreignHostAllowed);
    QVERIFY(gate.check(QStringLiteral("/"), "127.0.0.1:8765", {}, {}).allowed);
}

QTEST_GUILESS_MAIN(tst_requestGate)
#include "tst_requestGate.moc"
