// SPDX-License-Identifier: GPL-3.0-or-later
#include "desktop/busProbe.h"
#include "privateBuses.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Whether a daemon answers at an address, against local sockets that answer, stay silent or hang
// up, and a real bus daemon.
class tst_busProbe : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void answers_data();
    void answers();

private:
    // Started with no services: the a bus daemon row probes its session bus, read from
    // DBUS_SESSION_BUS_ADDRESS once these buses are up.
    QScopedPointer<privateBuses> buses;
    QTemporaryDir dir;
    // One socket per way of answering. answering writes a line, silent never takes its
    // connections, hangingUp closes each one at once, and chatty writes bytes with no line end.
    QLocalServer answering, silent, hangingUp, chatty;
    int abstractListener = -1;
    QString abstractName;
};

void tst_busProbe::initTestCase() {
    buses.reset(new privateBuses(privateBuses::None));
    QVERIFY(buses->started());
    // A space in the folder name, so the escaped path row carries a percent-encoded path that the
    // probe must turn back into the real one to connect.
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("a b")));
    QVERIFY(answering.listen(dir.filePath(QStringLiteral("a b/answering"))));
    connect(&answering, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *client = answering.nextPendingConnection()) {
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            // One CRLF-ended line, as a bus daemon sends while authenticating; the rows expect
            // this to count as an answer.
            client->write("REJECTED EXTERNAL\r\n");
        }
    });
    // No handler, so connections stay pending and nothing is ever written: the probe's 2000 ms run
    // out.
    QVERIFY(silent.listen(dir.filePath(QStringLiteral("silent"))));
    QVERIFY(hangingUp.listen(dir.filePath(QStringLiteral("hanging-up"))));
    connect(&hangingUp, &QLocalServer::newConnection, this, [this] {
        // Deleting the client closes the connection before anything is written, which is the
        // closed without an answer row.
        while (QLocalSocket *client = hangingUp.nextPendingConnection())
            client->deleteLater();
    });
    QVERIFY(chatty.listen(dir.filePath(QStringLiteral("chatty"))));
    connect(&chatty, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *client = chatty.nextPendingConnection()) {
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            // 5000 bytes with no CRLF: the probe gets data but never a line, which is the not a
            // bus daemon row.
            client->write(QByteArray(5000, 'x'));
        }
    });
    // An abstract socket that never accepts: a probe that reaches it waits for an answer.
    abstractName = QStringLiteral("usbprint-probe-%1").arg(::getpid());
    abstractListener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = abstractName.toLatin1();
    // The brace initialisation left sun_path zeroed, so its first byte is 0 and the name after it
    // lands in the abstract namespace. The name is not NUL-terminated: the length given to bind
    // covers it exactly. For example, usbprint-probe-1234 is 19 bytes, so the length is
    // offsetof(sun_path) + 20.
    memcpy(address.sun_path + 1, name.constData(), size_t(name.size()));
    QCOMPARE(::bind(abstractListener, reinterpret_cast<sockaddr *>(&address),
                    socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(name.size()))),
             0);
    // Backlog 4 and no accept: a connect completes in the kernel, but nothing is read or written,
    // so the abstract row times out too.
    QCOMPARE(::listen(abstractListener, 4), 0);
}

void tst_busProbe::cleanupTestCase() {
    ::close(abstractListener);
    buses.reset();
}

// Rows name the sockets: {answering} and so on stand for their address values.
void tst_busProbe::answers_data() {
    // address is what the probe is given. entry is the entry it reports as answering, empty when
    // none did. why is the reason it reports otherwise.
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("why");
    QTest::newRow("a bus daemon") << "{bus}"
                                  << "{bus}"
                                  << "";
    // Keys after path, here guid, are kept: the entry reported is the whole entry as given.
    QTest::newRow("escaped path") << "unix:path={answering},guid=0123"
                                  << "unix:path={answering},guid=0123"
                                  << "";
    // Entries are split at ';' and tried in order; the reported entry is only the one that
    // answered.
    QTest::newRow("first entry dead") << "unix:path={dir}/missing;unix:path={answering}"
                                      << "unix:path={answering}"
                                      << "";
    // The tcp entry is passed over with no reason of its own: the result is the unix entry after
    // it.
    QTest::newRow("tcp is not tried") << "tcp:host=127.0.0.1,port=9;unix:path={answering}"
                                      << "unix:path={answering}"
                                      << "";
    QTest::newRow("silent") << "unix:path={silent}"
                            << ""
                            << "unix:path={silent}: no answer within 2000 ms";
    QTest::newRow("abstract, silent") << "unix:abstract={abstract}"
                                      << ""
                                      << "unix:abstract={abstract}: no answer within 2000 ms";
    QTest::newRow("hangs up") << "unix:path={hanging-up}"
                              << ""
                              << "unix:path={hanging-up}: closed without an answer";
    QTest::newRow("talks, but no line") << "unix:path={chatty}"
                                        << ""
                                        << "unix:path={chatty}: not a bus daemon";
    // For a missing file, the reason is the system's error text.
    QTest::newRow("no such socket") << "unix:path={dir}/missing"
                                    << ""
                                    << "unix:path={dir}/missing: No such file or directory";
    QTest::newRow("no path") << "unix:guid=0123"
                             << ""
                             << "unix:guid=0123: no usable socket name";
    // Nothing to try at all gives its own reason, with no entry before it.
    QTest::newRow("empty") << ""
                           << ""
                           << "no address";
}

void tst_busProbe::answers() {
    QFETCH(QString, address);
    QFETCH(QString, entry);
    QFETCH(QString, why);
    // Placeholders are filled alike in address, entry and why, so the expected text holds the same
    // escaped paths the probe saw.
    const auto fill = [this](QString text) {
        const auto escaped = [](const QString &path) {
            // Everything but '/' is percent-encoded, so the folder a b becomes a%20b.
            return QString::fromLatin1(QUrl::toPercentEncoding(path, "/"));
        };
        text.replace(QStringLiteral("{bus}"), qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"));
        text.replace(QStringLiteral("{answering}"), escaped(answering.fullServerName()));
        text.replace(QStringLiteral("{silent}"), escaped(silent.fullServerName()));
        text.replace(QStringLiteral("{hanging-up}"), escaped(hangingUp.fullServerName()));
        text.replace(QStringLiteral("{chatty}"), escaped(chatty.fullServerName()));
        // Not escaped: the name is letters, digits and '-' only.
        text.replace(QStringLiteral("{abstract}"), abstractName);
        text.replace(QStringLiteral("{dir}"), escaped(dir.path()));
        return text;
    };
    // 2000 ms is the timeout that the no answer within 2000 ms reasons name.
    busProbe probe(fill(address), 2000);
    QSignalSpy finished(&probe, &busProbe::finished);
    probe.start();
    // finished is not emitted inside start, not even for the empty address that needs no socket.
    QCOMPARE(finished.count(), 0);
    QVERIFY(finished.wait(30000));
    QCOMPARE(finished.first().at(0).toString(), fill(entry));
    QCOMPARE(finished.first().at(1).toString(), fill(why));
    // A pause to catch any second finished: the probe must report exactly once.
    QTest::qWait(100);
    QCOMPARE(finished.count(), 1);
}

QTEST_GUILESS_MAIN(tst_busProbe)
#include "tst_busProbe.moc"
