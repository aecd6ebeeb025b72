// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/terminalReporter.h"
#include "fakeUsb.h"
#include "jobFiles.h"
#include "link/chunkPool.h"
#include "link/printerWatcher.h"
#include "manualClock.h"
#include "serve/access/sessionStore.h"
#include "serve/api/hostApi.h"
#include "serve/host/jobHost.h"
#include "serve/store/jobLibrary.h"
#include "ui/statusDetail.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

using fakeusb::Step;

// The upload's time left as the window, usbprint-send and /api/job tell it: one job half sent,
// its second chunk held at the printer while the test moves the session's clock, so that the
// rest takes each row's time.
class tst_uploadTimeLeft : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void everyFrontEndTellsTheSameSecond_data();
    void everyFrontEndTellsTheSameSecond();
};

namespace {

constexpr qint64 chunk = chunkPool::chunkLength;
// Half the job: the rest takes as long as the first chunk took.
constexpr qint64 jobSize = 2 * chunk;
// Where the clock stood when the upload began.
constexpr qint64 beganMs = 1000;

struct Host {
    Host() : host(QString(), watcher, clock.clock()) {
        QString error;
        if (!library.prepare(error)) {
            qFatal("%s", qPrintable(error));
        }
        watcher.start();
    }

    QJsonObject upload() {
        httpRequest request;
        request.method = "GET";
        request.path = QStringLiteral("/api/job");
        request.host = "127.0.0.1:5000";
        const httpAnswer answer = api.answer(request);
        return QJsonDocument::fromJson(answer.body)
            .object()
            .value(QStringLiteral("usbprint"))
            .toObject()
            .value(QStringLiteral("upload"))
            .toObject();
    }

    manualClock clock{beganMs};
    QTemporaryDir folder;
    jobLibrary library{folder.path()};
    sessionStore sessions;
    printerWatcher watcher;
    jobHost host;
    hostApi api{host, library, sessions};
};

std::unique_ptr<Host> host;

} // namespace

void tst_uploadTimeLeft::initTestCase() {
    JobFiles::resetUsb();
    fakeusb::setBusses({{fakeusb::printer}});
    fakeusb::keepWrittenBytes(16);
    fakeusb::queueWrite({}); // the announcement
    fakeusb::queueWrite({}); // the first chunk
    // The rest, held until the rows are done: meanwhile the first chunk alone has arrived.
    fakeusb::queueWrite({Step::automatic, {}, Step::untilReleased});
    fakeusb::queueReads({"ok", "PrintFinished"});
    host = std::make_unique<Host>();
    const QString path = host->library.pathOf(QStringLiteral("job.gcode"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(JobFiles::text(jobSize)), jobSize);
    file.close();
    QString why;
    QVERIFY2(host->host.start(QStringLiteral("job.gcode"), path, jobSize, why), qPrintable(why));
    QTRY_COMPARE_WITH_TIMEOUT(host->upload().value(QStringLiteral("sent")).toDouble(),
                              double(chunk), 30000);
    // The upload's start went to the session before the first chunk did.
    QCoreApplication::sendPostedEvents();
}

void tst_uploadTimeLeft::cleanupTestCase() {
    fakeusb::release();
    if (host) {
        QTRY_VERIFY_WITH_TIMEOUT(host->host.job().end != jobHost::ending::none, 60000);
    }
    host.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(fakeusb::violations().isEmpty());
}

void tst_uploadTimeLeft::everyFrontEndTellsTheSameSecond_data() {
    QTest::addColumn<qint64>("leftMs");
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("window");
    QTest::addColumn<QString>("terminal");
    // Whole seconds rounded up: never 0 while a byte remains. In order: the clock only goes on.
    const auto row = [](const char *name, qint64 leftMs, qint64 seconds, const char *window,
                        const char *terminal) {
        QTest::newRow(name) << leftMs << seconds << QString::fromUtf8(window)
                            << QString::fromUtf8(terminal);
    };
    row("0.001 s", 1, 1, "1 秒", "0:01");
    row("0.999 s", 999, 1, "1 秒", "0:01");
    row("1 s exactly", 1000, 1, "1 秒", "0:01");
    row("1.001 s", 1001, 2, "2 秒", "0:02");
    row("1.5 s", 1500, 2, "2 秒", "0:02");
    row("59.5 s", 59500, 60, "1 分", "1:00");
    row("60 s exactly", 60000, 60, "1 分", "1:00");
    row("3599.5 s", 3599500, 3600, "1 時間 0 分", "1:00:00");
    row("a day", 86400000, 86400, "24 時間 0 分", "24:00:00");
}

void tst_uploadTimeLeft::everyFrontEndTellsTheSameSecond() {
    QFETCH(qint64, leftMs);
    QFETCH(qint64, seconds);
    QFETCH(QString, window);
    QFETCH(QString, terminal);
    QVERIFY(host);
    // The rest is as large as what was sent: it takes as long again.
    const qint64 elapsedMs = leftMs;
    host->clock.ms = beganMs + elapsedMs;

    const QJsonObject upload = host->upload();
    QCOMPARE(upload.value(QStringLiteral("sent")).toDouble(), double(chunk));
    QCOMPARE(upload.value(QStringLiteral("secondsLeft")).toDouble(), double(seconds));

    const jobSession::pace pace = jobSession::paceOf(chunk, jobSize, elapsedMs);
    QCOMPARE(pace.secondsLeft, seconds);
    const QString detail = statusDetail::forUpload(chunk, jobSize, pace);
    QVERIFY2(detail.endsWith(QStringLiteral("、残り約 ") + window), qPrintable(detail));

    QBuffer out;
    out.open(QIODevice::WriteOnly);
    terminalReporter reporter(out, terminalReporter::style::terminal);
    reporter.uploadStarted(0);
    reporter.progress(chunk, jobSize, elapsedMs);
    const QString line = QString::fromUtf8(out.data());
    QVERIFY2(line.endsWith(QStringLiteral("/s  ") + terminal + QStringLiteral(" left")),
             qPrintable(line));
}

int main(int argc, char *argv[]) {
    // The window's words need no window: the core application will do.
    QCoreApplication app(argc, argv);
    tst_uploadTimeLeft test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_uploadTimeLeft.moc"
