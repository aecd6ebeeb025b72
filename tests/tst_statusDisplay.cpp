// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/sendDataWidget.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

// What each status keyword shows, logs, and does to the button and the bar.
class tst_statusDisplay : public QObject {
    Q_OBJECT
private slots:
    void init();
    void keywordShowsItsRow_data();
    void keywordShowsItsRow();
    void repeatedPollingKeepsTheButtonDisabled();

private:
    QScopedPointer<QTemporaryDir> folder;
};

// Runs before every row: with a fresh folder as the working directory, printLog.txt exists only if
// that row's keyword wrote it.
void tst_statusDisplay::init() {
    folder.reset(new QTemporaryDir);
    QVERIFY(QDir::setCurrent(folder->path()));
}

void tst_statusDisplay::keywordShowsItsRow_data() {
    QTest::addColumn<QString>("keyword");
    QTest::addColumn<QString>("label");
    QTest::addColumn<bool>("buttonEnabled");
    QTest::addColumn<int>("bar");
    QTest::addColumn<QByteArray>("log");
    // The label's text when nothing has changed it, which every ignored keyword must leave in
    // place.
    const QString before = QStringLiteral("ファイル送信");
    // The log is compared byte for byte, including the trailing space and CR LF.
    QTest::newRow("openFail") << "openFail"
                              << " ファイルが開けません" << true << 42
                              << QByteArray("File open fail \r\n");
    QTest::newRow("openDeviceFail")
        << "openDeviceFail"
        << "送信失敗" << true << 42 << QByteArray("Device open faile \r\n");
    // Connecting, Sending and the printer's states add nothing to the log.
    QTest::newRow("openDeviceSuccess") << "openDeviceSuccess"
                                       << "接続しました" << true << 42 << QByteArray();
    QTest::newRow("SendEnd") << "SendEnd"
                             << "ファイル送信完了" << true << 42
                             << QByteArray("Send file success \r\n");
    QTest::newRow("Sending") << "Sending"
                             << "送信中" << true << 42 << QByteArray();
    QTest::newRow("ConnectionLost")
        << "ConnectionLost"
        << "接続が切れました" << true << 42 << QByteArray("Connection lost \r\n");
    QTest::newRow("SendFail") << "SendFail"
                              << "送信失敗" << true << 42 << QByteArray("Send file fail \r\n");
    // Only the printer's states disable the button; every other keyword leaves it enabled.
    QTest::newRow("NotPrintFinished") << "NotPrintFinished"
                                      << " 印刷中" << false << 42 << QByteArray();
    QTest::newRow("PrintFinished") << "PrintFinished"
                                   << " 印刷完了" << false << 42 << QByteArray();
    QTest::newRow("PrintPause") << "PrintPause"
                                << " 一時停止" << false << 42 << QByteArray();
    // Only PrintStop resets the bar, which drops to 0 from 42.
    QTest::newRow("PrintStop") << "PrintStop"
                               << " 印刷中止" << false << 0 << QByteArray();
    // Anything else, however close, changes nothing.
    for (const char *text : {"printfinished", "PrintFinished\r\n", " PrintFinished", "", "ok",
                             "sendEnd", "PrintStop "}) {
        // Writes the CR LF as visible \r\n so the row name stays on one line.
        const QByteArray name = QByteArray(text).replace("\r\n", "\\r\\n");
        QTest::newRow("ignored '" + name + "'") << text << before << true << 42 << QByteArray();
    }
}

void tst_statusDisplay::keywordShowsItsRow() {
    QFETCH(QString, keyword);
    QFETCH(QString, label);
    QFETCH(bool, buttonEnabled);
    QFETCH(int, bar);
    QFETCH(QByteArray, log);
    sendDataWidget window;
    auto *progressBar = window.findChild<QProgressBar *>();
    // Starting at 42 lets a row tell a reset to 0 from an untouched bar.
    progressBar->setValue(42);

    // Calls setStatus by name, so it must be invokable through the meta-object system; QVERIFY
    // fails if no such method is found.
    QVERIFY(QMetaObject::invokeMethod(&window, "setStatus", Q_ARG(QString, keyword)));

    QCOMPARE(window.findChild<QLabel *>()->text(), label);
    QCOMPARE(window.findChild<QPushButton *>()->isEnabled(), buttonEnabled);
    QCOMPARE(progressBar->value(), bar);
    QFile file(QStringLiteral("printLog.txt"));
    // A log that was never created counts as empty.
    QCOMPARE(file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray(), log);
}

void tst_statusDisplay::repeatedPollingKeepsTheButtonDisabled() {
    sendDataWidget window;
    // Sending re-enables the button, the second NotPrintFinished disables it again, and garbage
    // changes nothing, so the label and button end on the printing state.
    for (const char *keyword : {"NotPrintFinished", "Sending", "NotPrintFinished", "garbage"}) {
        QMetaObject::invokeMethod(&window, "setStatus", Q_ARG(QString, keyword));
    }
    QCOMPARE(window.findChild<QLabel *>()->text(), QStringLiteral(" 印刷中"));
    QVERIFY(!window.findChild<QPushButton *>()->isEnabled());
}

QTEST_MAIN(tst_statusDisplay)
#include "tst_statusDisplay.moc"
