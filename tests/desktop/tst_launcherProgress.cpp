// SPDX-License-Identifier: GPL-3.0-or-later
#include "desktop/desktopBus.h"
#include "desktop/launcherProgress.h"
#include "privateBuses.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QtTest>

#include <cmath>

// The LauncherEntry signals as a dock on a private session bus receives them.
class tst_launcherProgress : public QObject {
    Q_OBJECT
public slots:
    // Turns each Update signal into one line of seen, or end for the marker, so the test can
    // compare the whole sequence.
    void received(const QDBusMessage &update);

private slots:
    void initTestCase();
    void cleanupTestCase();
    void updates_data();
    void updates();

private:
    QScopedPointer<privateBuses> buses;
    // "progress 0.42" or "hidden" each, "end" for the test's own last signal
    QStringList seen;
};

const QString interface = QStringLiteral("com.canonical.Unity.LauncherEntry");

void tst_launcherProgress::initTestCase() {
    buses.reset(new privateBuses(privateBuses::None));
    QVERIFY(buses->started());
    // Empty service and path, so every Update on the interface reaches received, whatever its
    // sender and object.
    QVERIFY(buses->session().connect(QString(), QString(), interface, QStringLiteral("Update"),
                                     this, SLOT(received(QDBusMessage))));
    // A round trip, so the daemon has the match rule before anything is sent.
    QCOMPARE(buses->session()
                 .call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                      QStringLiteral("/org/freedesktop/DBus"),
                                                      QStringLiteral("org.freedesktop.DBus"),
                                                      QStringLiteral("GetId")))
                 .type(),
             QDBusMessage::ReplyMessage);
}

void tst_launcherProgress::cleanupTestCase() {
    buses.reset();
}

void tst_launcherProgress::received(const QDBusMessage &update) {
    const QVariantList arguments = update.arguments();
    if (arguments.value(0) == QVariant(QStringLiteral("end"))) {
        seen << QStringLiteral("end");
        return;
    }
    // The a{sv} arrives as a QDBusArgument and must be unpacked before it can be read.
    const QVariantMap properties = qdbus_cast<QVariantMap>(arguments.value(1));
    QString what = update.path() + QLatin1Char(' ') + arguments.value(0).toString();
    if (arguments.size() != 2)
        what += QStringLiteral(" with %1 arguments").arg(arguments.size());
    const QVariant visible = properties.value(QStringLiteral("progress-visible"));
    const QVariant progress = properties.value(QStringLiteral("progress"));
    // Hidden means progress-visible false and no other key. Visible needs a double progress and
    // nothing else.
    if (visible.userType() != QMetaType::Bool)
        what += QStringLiteral(" without progress-visible");
    else if (!visible.toBool())
        what += properties.size() == 1 ? QStringLiteral(" hidden") : QStringLiteral(" hidden+");
    else if (progress.userType() != QMetaType::Double || properties.size() != 2)
        what += QStringLiteral(" without a double progress");
    else
        what += QStringLiteral(" progress ") + QString::number(progress.toDouble());
    seen << what;
}

void tst_launcherProgress::updates_data() {
    QTest::addColumn<QString>("calls");
    QTest::addColumn<QStringList>("sent");
    // 0.004 and 0.015 stay within the last whole percent sent, 0 and 0.01, and the second 0.5
    // repeats, so none of them is sent. 0.999 goes out as 0.99, and 1.5 is held to 1, which was
    // already sent.
    QTest::newRow("rising, once per whole percent")
        << "0 0.004 0.01 0.015 0.29 0.5 0.5 0.999 1 1.5 finish"
        << QStringList{"0", "0.01", "0.29", "0.5", "0.99", "1", "hidden"};
    // A finish before any progress sends nothing, and so does one after hiding.
    QTest::newRow("a finish while hidden sends nothing")
        << "finish 0.2 finish finish" << QStringList{"0.2", "hidden"};
    QTest::newRow("the next job shows it again")
        << "0.5 finish 0.5 finish" << QStringList{"0.5", "hidden", "0.5", "hidden"};
    // -1 goes out as 0 and 2 as 1; nan adds no signal.
    QTest::newRow("out of range") << "-1 nan 2 finish" << QStringList{"0", "1", "hidden"};
    QString perMille;
    QStringList everyPercent;
    // 1001 calls from 0 to 1 in steps of 0.001. Each whole percent is sent once, giving 101
    // signals and then hidden.
    for (int i = 0; i <= 1000; ++i)
        perMille += QString::number(i / 1000.0) + QLatin1Char(' ');
    for (int i = 0; i <= 100; ++i)
        everyPercent << QString::number(i / 100.0);
    QTest::newRow("every per mille") << perMille + "finish" << everyPercent + QStringList{"hidden"};
}

void tst_launcherProgress::updates() {
    QFETCH(QString, calls);
    QFETCH(QStringList, sent);
    seen.clear();
    desktopBus bus;
    launcherProgress progress(bus);
    // SkipEmptyParts drops the empty part left by perMille's trailing space.
    for (const QString &call : calls.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        call == QLatin1String("finish") ? progress.finish() : progress.setProgress(call.toDouble());
    // Posted last on the same connection, so it arrives last.
    bus.post(desktopBus::Bus::Session, [](const QDBusConnection &connection, QObject *) {
        QDBusMessage end = QDBusMessage::createSignal(QStringLiteral("/test"), interface,
                                                      QStringLiteral("Update"));
        end << QStringLiteral("end") << QVariantMap();
        connection.send(end);
    });
    QTRY_VERIFY_WITH_TIMEOUT(seen.contains(QStringLiteral("end")), 30000);
    QStringList expected;
    for (const QString &value : sent)
        expected << QStringLiteral("/usbprint application://usbprint.desktop ") +
                        (value == QLatin1String("hidden") ? value
                                                          : QStringLiteral("progress ") + value);
    expected << QStringLiteral("end");
    QCOMPARE(seen, expected);
}

QTEST_GUILESS_MAIN(tst_launcherProgress)
#include "tst_launcherProgress.moc"
