// SPDX-License-Identifier: GPL-3.0-or-later
#include "desktop/desktopBus.h"
#include "desktop/desktopNotifier.h"
#include "privateBuses.h"

#include <QtTest>

// Lets Category be a data column and a QFETCH type.
Q_DECLARE_METATYPE(desktopNotifier::Category)

// Notify against dbusmock's notification daemon on a private session bus.
class tst_desktopNotifier : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void notifyArguments_data();
    void notifyArguments();
    void oneBubblePerJob();

private:
    QScopedPointer<privateBuses> buses;
};

// Runs before each function and each data row. Each gets a new mock, so its list of calls starts
// empty and its bubble numbers start at 1.
void tst_desktopNotifier::init() {
    buses.reset(new privateBuses(privateBuses::Notifications));
    QVERIFY(buses->started());
}

void tst_desktopNotifier::cleanup() {
    buses.reset();
}

void tst_desktopNotifier::notifyArguments_data() {
    QTest::addColumn<desktopNotifier::Category>("category");
    QTest::addColumn<bool>("critical");
    QTest::addColumn<QString>("categoryHint");
    QTest::addColumn<int>("urgency");
    // Urgency comes from critical alone, 2 if set and 1 if not; the category hint comes from the
    // Category alone.
    QTest::newRow("complete") << desktopNotifier::Category::TransferComplete << false
                              << "transfer.complete" << 1;
    QTest::newRow("paused, the user must act")
        << desktopNotifier::Category::TransferComplete << true << "transfer.complete" << 2;
    QTest::newRow("transfer error")
        << desktopNotifier::Category::TransferError << false << "transfer.error" << 1;
    QTest::newRow("device error") << desktopNotifier::Category::DeviceError << true
                                  << "device.error" << 2;
}

void tst_desktopNotifier::notifyArguments() {
    QFETCH(desktopNotifier::Category, category);
    QFETCH(bool, critical);
    QFETCH(QString, categoryHint);
    QFETCH(int, urgency);
    desktopBus bus;
    desktopNotifier notifier(bus);
    // A non-ASCII summary and a markup-like body, both of which must arrive unchanged.
    notifier.notify(QStringLiteral("印刷が完了しました"), QStringLiteral("temp.gcode <b>"),
                    category, critical);
    QTRY_COMPARE_WITH_TIMEOUT(buses->notifyCalls().size(), 1, 30000);
    const QVariantList call = buses->notifyCalls().first();
    // Notify's arguments in order: app name, id to replace, icon, summary, body, actions, hints,
    // timeout.
    QCOMPARE(call.size(), 8);
    QCOMPARE(call[0], QVariant(QStringLiteral("USB接続印刷")));
    // 0 means nothing to replace, as this is the notifier's first call.
    QCOMPARE(call[1], QVariant(uint(0)));
    QCOMPARE(call[2], QVariant(QStringLiteral("usbprint")));
    QCOMPARE(call[3], QVariant(QStringLiteral("印刷が完了しました")));
    QCOMPARE(call[4], QVariant(QStringLiteral("temp.gcode <b>")));
    QCOMPARE(call[5], QVariant(QStringList()));
    const QVariantMap hints = call[6].toMap();
    // QVariantMap keys come sorted, so this also shows there is no other hint.
    QCOMPARE(hints.keys(), (QStringList{"category", "desktop-entry", "urgency"}));
    QCOMPARE(hints["desktop-entry"], QVariant(QStringLiteral("usbprint")));
    QCOMPARE(hints["category"], QVariant(categoryHint));
    // The hint is a byte on the bus; servers ignore it otherwise.
    QCOMPARE(hints["urgency"].userType(), int(QMetaType::UChar));
    QCOMPARE(hints["urgency"].toInt(), urgency);
    // -1 leaves the expiry to the server.
    QCOMPARE(call[7], QVariant(int(-1)));
}

// Each call after a job's first replaces its bubble, even when made before the first reply
// came; a new job opens a new bubble. The mock numbers bubbles 1, 2, ...
void tst_desktopNotifier::oneBubblePerJob() {
    desktopBus bus;
    // On the heap so it can be deleted while its calls are still on their way.
    auto *notifier = new desktopNotifier(bus);
    const auto note = [&](const char *summary) {
        notifier->notify(QString::fromLatin1(summary), QString(),
                         desktopNotifier::Category::TransferComplete, false);
    };
    note("first job: sending");
    note("first job: printing");
    note("first job: done");
    // From here the next call replaces nothing and opens bubble 2.
    notifier->beginJob();
    note("second job: sending");
    note("second job: failed");
    // What was asked still goes out after the notifier itself has gone.
    delete notifier;
    // 5 means one per note, none dropped or merged.
    QTRY_COMPARE_WITH_TIMEOUT(buses->notifyCalls().size(), 5, 30000);
    QStringList sent;
    for (const QVariantList &call : buses->notifyCalls())
        sent << call[3].toString() + QStringLiteral(" replaces ") + call[1].toString();
    // printing was made before sending's reply with id 1 came, yet it still replaces 1. The mock
    // numbers the second job's first bubble 2, so failed replaces 2.
    QCOMPARE(sent, (QStringList{"first job: sending replaces 0", "first job: printing replaces 1",
                                "first job: done replaces 1", "second job: sending replaces 0",
                                "second job: failed replaces 2"}));
}

QTEST_GUILESS_MAIN(tst_desktopNotifier)
#include "tst_desktopNotifier.moc"
