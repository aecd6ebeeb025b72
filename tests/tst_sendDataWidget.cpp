// SPDX-License-Identifier: GPL-3.0-or-later
#include "fakeUsb.h"
#include "jobFiles.h"
#include "ui/sendDataWidget.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>

// The window as a user first sees it, and the wiring from the worker to the window.
class tst_sendDataWidget : public QObject {
    Q_OBJECT
private slots:
    void freshWindowShowsItsControls();
    void workerSignalsReachTheWindowInEmissionOrder();
    void progressOutsideItsRangeLeavesTheBar_data();
    void progressOutsideItsRangeLeavesTheBar();
    void aHugeJobReachesTheWindowAsAtMost101Values();

private:
    // Emits on a thread of its own, as the worker does, then lets the GUI thread deliver.
    template <typename Emit> static void emitFromWorker(Emit emitSignals) {
        QThread *worker = QThread::create(emitSignals);
        worker->start();
        QVERIFY(worker->wait(10000));
        delete worker;
        QCoreApplication::processEvents();
    }
};

void tst_sendDataWidget::freshWindowShowsItsControls() {
    sendDataWidget window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QCOMPARE(window.geometry(), QRect(100, 100, 400, 300));
    QCOMPARE(window.minimumSize(), QSize(400, 300));
    QCOMPARE(window.maximumSize(), QSize(400, 300));
    QCOMPARE(window.windowTitle(), QStringLiteral("USB接続印刷"));

    QLabel *label = window.statusLabel;
    QCOMPARE(label->text(), QStringLiteral("ファイル送信"));
    QCOMPARE(label->alignment(), Qt::AlignCenter);

    QPushButton *button = window.sendButton;
    QCOMPARE(button->text(), QStringLiteral("OK"));
    QCOMPARE(button->size(), QSize(60, 30));
    QVERIFY(button->isEnabled());

    QProgressBar *bar = window.progressBar;
    QCOMPARE(bar->minimum(), 0);
    QCOMPARE(bar->maximum(), 100);
    QCOMPARE(bar->value(), 0);

    // The small button sits at the left of the label, the bar below both, with 20 px free at
    // the left and 50 px at the bottom.
    QCOMPARE(button->geometry().left(), 20);
    QVERIFY(button->geometry().right() < label->geometry().left());
    QCOMPARE(label->geometry().right(), 399);
    QVERIFY(bar->geometry().top() > button->geometry().bottom());
    QCOMPARE(bar->geometry().left(), 20);
    QCOMPARE(bar->geometry().bottom(), 299 - 50);
}

void tst_sendDataWidget::workerSignalsReachTheWindowInEmissionOrder() {
    sendDataWidget window;
    QStringList seen;
    // Watch the label from the GUI thread: every status that lands changes its text.
    QObject watcher;
    sendDataThread &thread = window.sendThread;
    const auto record = [&] {
        QCOMPARE(QThread::currentThread(), window.thread());
        seen << window.statusLabel->text() + QLatin1Char('/') +
                    QString::number(window.progressBar->value());
    };
    for (auto signal : {&sendDataThread::sending, &sendDataThread::sendEnd,
                        &sendDataThread::sendIsPrintingToGui}) {
        connect(&thread, signal, &watcher, record);
    }
    connect(&thread, &sendDataThread::setProgressValue, &watcher, record);

    emitFromWorker([&thread] {
        emit thread.sending(QStringLiteral("Sending"));
        emit thread.setProgressValue(37);
        emit thread.sendEnd(QStringLiteral("SendEnd"));
        emit thread.sendIsPrintingToGui(QStringLiteral("NotPrintFinished"));
    });

    // The window's own slot runs first for each emission, on the GUI thread, in order.
    QCOMPARE(seen, (QStringList{"送信中/0", "送信中/37", "ファイル送信完了/37", " 印刷中/37"}));
}

void tst_sendDataWidget::progressOutsideItsRangeLeavesTheBar_data() {
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("shown");
    QTest::newRow("37") << 37 << 37;
    QTest::newRow("100") << 100 << 100;
    QTest::newRow("101") << 101 << 12;
    QTest::newRow("-1") << -1 << 12;
}

void tst_sendDataWidget::progressOutsideItsRangeLeavesTheBar() {
    QFETCH(int, value);
    QFETCH(int, shown);
    sendDataWidget window;
    sendDataThread &thread = window.sendThread;
    emitFromWorker([&thread, value] {
        emit thread.setProgressValue(12);
        emit thread.setProgressValue(value);
    });
    QCOMPARE(window.progressBar->value(), shown);
}

// 300 MiB in 301 chunks at no cost per transfer: the window is woken once per percentage, never
// once per chunk, and still sees every value the bar takes.
void tst_sendDataWidget::aHugeJobReachesTheWindowAsAtMost101Values() {
    JobFiles files;
    JobFiles::resetUsb();
    fakeusb::setBusses({{fakeusb::printer}});
    fakeusb::keepWrittenBytes(16);
    fakeusb::queueReads({"ok", "PrintFinished"});
    sendDataWidget window;
    window.setJobPath(JobFiles::sparse(files.path(QStringLiteral("big.gcode")), 300LL << 20));
    QVector<int> received;
    QObject gui;
    connect(&window.sendThread, &sendDataThread::setProgressValue, &gui,
            [&received](int value) { received << value; });
    QTest::mouseClick(window.sendButton, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(window.statusLabel->text(), QStringLiteral(" 印刷完了"), 60000);
    QCOMPARE(received.size(), 101); // 0 to 100: each chunk is a third of a percent
    for (int i = 1; i < received.size(); ++i) {
        QVERIFY(received[i] > received[i - 1]);
    }
    QCOMPARE(received.last(), 100);
    QCOMPARE(window.progressBar->value(), 100);
    // Every byte went to the printer.
    qint64 written = 0;
    for (const fakeusb::Call &call : fakeusb::calls()) {
        written += call.function == QLatin1String("usb_bulk_write") && call.endpoint == 0x01 &&
                           call.size > 100
                       ? call.result
                       : 0;
    }
    QCOMPARE(written, 300LL << 20);
    window.close();
}

QTEST_MAIN(tst_sendDataWidget)
#include "tst_sendDataWidget.moc"
