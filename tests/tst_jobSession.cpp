// SPDX-License-Identifier: GPL-3.0-or-later
#include "fakeUsb.h"
#include "job/jobSession.h"
#include "jobFiles.h"
#include "link/usbAccess.h"
#include "manualClock.h"
#include "notify/sessionEvents.h"
#include "printerRun.h"

#include <QMetaEnum>
#include <QSignalSpy>
#include <QtTest>

#include <functional>

using fakeusb::Step;

// One job through the core on the fake printer: the events a front end hears, the outcome, and
// what reached the printer.
class tst_jobSession : public QObject {
    Q_OBJECT
private slots:
    // Each test starts from a reset fake USB with one bus holding one printer; a row's script may
    // change this before the job is made.
    void init();
    void eachWayAJobEnds_data();
    void eachWayAJobEnds();
    void aStopBeforeTheStartEndsAtOnceAndTouchesNoPrinter();
    void aJobNotSendableNeverReachesThePrinter_data();
    void aJobNotSendableNeverReachesThePrinter();
    void aJobFindsItsPrinterBySerialNumber_data();
    void aJobFindsItsPrinterBySerialNumber();
    void everyPhaseAndEvent_data();
    void everyPhaseAndEvent();
    void timeLeft_data();
    void timeLeft();
    void uploadPace();
    void theClocksReadTheSessionsClockAndStopWithTheJob();

private:
    // Writes the job files the tests send, and gives paths for files that are never written.
    JobFiles files;
};

// The printer's script for one case.
using Script = std::function<void()>;
// Registering the std::function type lets a script be a column of test data.
Q_DECLARE_METATYPE(Script)

namespace {

// With 1048575-byte chunks, as the progress rows show, 2097160 bytes make two full chunks and a
// third of 10 bytes.
constexpr int jobSize = 2 * 1048575 + 10; // three chunks

// Gives each outcome the name used in the event strings; "?" is returned only for a value outside
// the listed cases.
const char *outcomeName(jobOutcome outcome) {
    switch (outcome) {
    case jobOutcome::finished:
        return "finished";
    case jobOutcome::sent:
        return "sent";
    case jobOutcome::answered:
        return "answered";
    case jobOutcome::declined:
        return "declined";
    case jobOutcome::stoppedAtPrinter:
        return "stoppedAtPrinter";
    case jobOutcome::noPrinter:
        return "noPrinter";
    case jobOutcome::printerRefused:
        return "printerRefused";
    case jobOutcome::printerBusy:
        return "printerBusy";
    case jobOutcome::badAnswer:
        return "badAnswer";
    case jobOutcome::uploadBroken:
        return "uploadBroken";
    case jobOutcome::contactLost:
        return "contactLost";
    case jobOutcome::notSendable:
        return "notSendable";
    case jobOutcome::stoppedByUser:
        return "stoppedByUser";
    }
    return "?";
}

// The job's events as a front end hears them, consecutive progress collapsed into one.
struct Heard {
    QStringList events;
    explicit Heard(jobSession &job) {
        QObject::connect(&job, &jobSession::refused, [this](jobCheck check) {
            events << QStringLiteral("refused:%1").arg(int(check));
        });
        QObject::connect(&job, &jobSession::announced, [this](const QString &name, qint64 size) {
            events << QStringLiteral("announced:%1 %2").arg(name).arg(size);
        });
        QObject::connect(&job, &jobSession::uploadStarted, [this] { events << "uploadStarted"; });
        // The progress arguments are dropped, and one entry stands for any run of updates, so rows
        // need not depend on how many chunks reported progress.
        QObject::connect(&job, &jobSession::progress, [this] {
            if (events.isEmpty() || events.last() != QLatin1String("progress")) {
                events << "progress";
            }
        });
        QObject::connect(&job, &jobSession::sent,
                         [this](qint64 size) { events << QStringLiteral("sent:%1").arg(size); });
        QObject::connect(&job, &jobSession::stateReported, [this](const printerState &state) {
            // reply() is the printer's raw answer; an empty one gives "state:", as in the no-reply
            // rows.
            events << QStringLiteral("state:") + state.reply();
        });
        QObject::connect(
            &job, &jobSession::problemFound, [this](const sendDataThread::problemReport &report) {
                events << QStringLiteral("problem:") +
                              QString::fromLatin1(
                                  QMetaEnum::fromType<sendDataThread::problem>().valueToKey(
                                      int(report.what)));
            });
        QObject::connect(&job, &jobSession::ended, [this](jobOutcome outcome) {
            events << QStringLiteral("ended:") + QLatin1String(outcomeName(outcome));
        });
    }
};

// Every event and phase of a session in order, progress with the bytes it carries.
struct Told {
    QStringList events;
    QObject context;
    explicit Told(jobSession &job) {
        const auto add = [this](const QString &event) { events << event; };
        QObject::connect(&job, &jobSession::began, &context, [add] { add("began"); });
        QObject::connect(&job, &jobSession::refused, &context, [add](jobCheck check) {
            add(QStringLiteral("refused:%1").arg(int(check)));
        });
        QObject::connect(&job, &jobSession::uploadOpened, &context, [add] { add("uploadOpened"); });
        QObject::connect(&job, &jobSession::phaseChanged, &context, [add](jobSession::phase now) {
            add(QStringLiteral("phase:") +
                QLatin1String(QMetaEnum::fromType<jobSession::phase>().valueToKey(int(now))));
        });
        QObject::connect(&job, &jobSession::announced, &context, [add] { add("announced"); });
        QObject::connect(&job, &jobSession::uploadStarted, &context,
                         [add] { add("uploadStarted"); });
        QObject::connect(&job, &jobSession::progress, &context, [add](int percent, qint64 sent) {
            add(QStringLiteral("progress:%1 %2").arg(percent).arg(sent));
        });
        QObject::connect(&job, &jobSession::sent, &context, [add] { add("sent"); });
        QObject::connect(&job, &jobSession::uploadClosed, &context, [add] { add("uploadClosed"); });
        QObject::connect(&job, &jobSession::stateReported, &context,
                         [add](const printerState &state) { add("state:" + state.reply()); });
        QObject::connect(
            &job, &jobSession::problemFound, &context,
            [add](const sendDataThread::problemReport &report) {
                add(QStringLiteral("problem:") +
                    QLatin1String(QMetaEnum::fromType<sendDataThread::problem>().valueToKey(
                        int(report.what))));
            });
        QObject::connect(&job, &jobSession::failed, &context, [add](jobOutcome why) {
            add(QStringLiteral("failed:") + QLatin1String(outcomeName(why)));
        });
        QObject::connect(&job, &jobSession::ended, &context, [add](jobOutcome outcome) {
            add(QStringLiteral("ended:") + QLatin1String(outcomeName(outcome)));
        });
    }
};

// Counts the writes that are exactly the M700 state query.
int queriesWritten() {
    int count = 0;
    for (const QByteArray &write : PrinterRun::writes()) {
        count += write == "M700" ? 1 : 0;
    }
    return count;
}

} // namespace

void tst_jobSession::init() {
    JobFiles::resetUsb();
    fakeusb::setBusses({{fakeusb::printer}});
}

// follow keeps querying after the upload, and stateOnly sends only a state query. A row's script
// runs before its job is made and sets up what the fake printer reads, writes or lacks.
void tst_jobSession::eachWayAJobEnds_data() {
    QTest::addColumn<Script>("script");
    QTest::addColumn<bool>("follow");
    QTest::addColumn<bool>("stateOnly");
    // The event on which the user stops the job (held: once the printer holds the transfer that
    // the script holds); empty: never.
    QTest::addColumn<QString>("stopOn");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<int>("queries"); // M700 written
    // What the user is told wherever they are (sessionEvents), in order.
    QTest::addColumn<QStringList>("told");

    // The name announced is that of the file written for every row, with the full job size.
    const QString announced = QStringLiteral("announced:temp.gcode %1").arg(jobSize);
    const QString sent = QStringLiteral("sent:%1").arg(jobSize);
    // The events every complete upload shares, from the announcement through the last chunk.
    const QStringList upload{announced, "uploadStarted", "progress", sent};
    // Wraps a list of replies into a script that queues them as the printer's reads.
    const auto reads = [](const QStringList &replies) {
        return Script([replies] { fakeusb::queueReads(replies); });
    };

    // "ok" accepts the announcement and "PrintFinished" answers the only M700, so one query is
    // written.
    QTest::newRow("followed to the end")
        << reads({"ok", "PrintFinished"}) << true << false << ""
        << upload + QStringList{"state:PrintFinished", "ended:finished"} << 1
        << QStringList{"finished"};
    // Without follow no query is written, so the queued "PrintFinished" is never read and the job
    // ends as sent.
    QTest::newRow("not followed: no query after the job")
        << reads({"ok", "PrintFinished"}) << false << false << ""
        << upload + QStringList{"ended:sent"} << 0 << QStringList{};
    QTest::newRow("stopped at the printer")
        << reads({"ok", "PrintStop"}) << true << false << ""
        << upload + QStringList{"state:PrintStop", "ended:stoppedAtPrinter"} << 1
        << QStringList{"stopped"};
    // The "no" declines the announcement, so no chunk is sent and no query follows.
    QTest::newRow("declined: nothing sent, not followed")
        << reads({"no", "NotPrintFinished"}) << true << false << ""
        << QStringList{announced, "problem:declined", "ended:declined"} << 0
        << QStringList{"failed"};
    // Empty busses override init's printer, so nothing is announced.
    QTest::newRow("no printer") << Script([] { fakeusb::setBusses({}); }) << true << false << ""
                                << QStringList{"problem:noPrinter", "ended:noPrinter"} << 0
                                << QStringList{"failed"};
    QTest::newRow("refused") << Script([] { fakeusb::failOpen(true); }) << true << false << ""
                             << QStringList{"problem:printerRefused", "ended:printerRefused"} << 0
                             << QStringList{"failed"};
    QTest::newRow("unexpected answer")
        << reads({"xx"}) << true << false << ""
        << QStringList{announced, "problem:unexpectedAnswer", "ended:badAnswer"} << 0
        << QStringList{"failed"};
    QTest::newRow("no answer") << reads({}) << true << false << ""
                               << QStringList{announced, "problem:noAnswer", "ended:badAnswer"} << 0
                               << QStringList{"failed"};
    // The announcement and the first chunk are written, then the third write, the second chunk, is
    // scripted to fail with -5. The front end is told of both a failure and a disconnection.
    QTest::newRow("upload broken") << Script([] {
        fakeusb::queueWrite({}); // the announcement
        fakeusb::queueWrite({});
        fakeusb::queueWrite(Step{-5, {}, 0});
        fakeusb::queueReads({"ok"});
    }) << true << false << ""
                                   << QStringList{announced, "uploadStarted", "progress",
                                                  "problem:uploadBroken", "ended:uploadBroken"}
                                   << 0 << QStringList{"failed", "disconnected"};
    // Four writes pass: the announcement and three chunks. The fifth, the first query, fails, and
    // the expected count of 0 shows that a failed write is not counted among the writes.
    QTest::newRow("contact lost while following: the job ends")
        << Script([] {
               for (int i = 0; i < 4; ++i) {
                   fakeusb::queueWrite({});
               }
               fakeusb::queueWrite(Step{-19, {}, 0}); // the first query
               fakeusb::queueReads({"ok"});
           })
        << true << false << ""
        << upload + QStringList{"problem:connectionLost", "ended:contactLost"} << 0
        << QStringList{"failed", "disconnected"};
    // A state-only job announces nothing and uploads nothing; it writes one query and ends on the
    // answer.
    QTest::newRow("state answered")
        << reads({"PrintPause"}) << true << true << ""
        << QStringList{"state:PrintPause", "ended:answered"} << 1 << QStringList{};
    // A query written but never answered is reported as an empty state and ends the job as contact
    // lost.
    QTest::newRow("state query without a reply")
        << reads({}) << true << true << "" << QStringList{"state:", "ended:contactLost"} << 1
        << QStringList{};
    QTest::newRow("state query that cannot be written is no reply") << Script([] {
        fakeusb::queueWrite(Step{-19, {}, 0});
    }) << true << true << "" << QStringList{"state:", "ended:contactLost"}
                                                                    << 0 << QStringList{};

    // A stop while the answer is awaited: the read in flight ends, and no chunk follows it. A
    // held transfer goes on once the stop is made.
    QTest::newRow("stop during the announcement") << Script([] {
        // The answer to the announcement is read but held until released, so the stop arrives
        // while that read is in flight.
        fakeusb::queueRead(Step{Step::automatic, "ok", Step::untilReleased});
    }) << true << false << "held" << QStringList{announced, "ended:stoppedByUser"}
                                                  << 0 << QStringList{"stopped"};
    QTest::newRow("stop during the upload: no further chunk")
        << Script([] {
               fakeusb::queueWrite({}); // the announcement
               fakeusb::queueWrite({});
               // The second chunk's write is held, so the check below finds exactly three writes
               // and no fourth.
               fakeusb::queueWrite(Step{Step::automatic, {}, Step::untilReleased});
               fakeusb::queueReads({"ok"});
           })
        << true << false << "held"
        << QStringList{announced, "uploadStarted", "progress", "ended:stoppedByUser"} << 0
        << QStringList{"stopped"};
    // First outcome wins: the reply in flight when the user stopped says the print finished.
    QTest::newRow("stop during a state query: the first outcome wins")
        << Script([] {
               // The "ok" lets the upload finish; the reply to the first query is then held.
               fakeusb::queueReads({"ok"});
               fakeusb::queueRead(Step{Step::automatic, "PrintFinished", Step::untilReleased});
           })
        << true << false << "held"
        << upload + QStringList{"state:PrintFinished", "ended:stoppedByUser"} << 1
        << QStringList{"stopped"};
    // The stop comes at the first state report, NotPrintFinished, while the session waits to poll
    // again, so "PrintFinished" is never read.
    QTest::newRow("stop during the poll wait")
        << reads({"ok", "NotPrintFinished", "PrintFinished"}) << true << false << "state"
        << upload + QStringList{"state:NotPrintFinished", "ended:stoppedByUser"} << 1
        << QStringList{"stopped"};
    // The stop comes on sent for a job that is not followed, and the outcome stays sent.
    QTest::newRow("stop after a job not followed was sent: it stays sent")
        << reads({"ok"}) << false << false << "sent" << upload + QStringList{"ended:sent"} << 0
        << QStringList{};
}

void tst_jobSession::eachWayAJobEnds() {
    QFETCH(Script, script);
    QFETCH(bool, follow);
    QFETCH(bool, stateOnly);
    QFETCH(QString, stopOn);
    QFETCH(QStringList, events);
    QFETCH(int, queries);
    QFETCH(QStringList, told);

    // The script runs before the session exists, so the fake printer is ready before anything can
    // reach it.
    script();
    jobSession job;
    Heard heard(job);
    sessionEvents toldOf;
    toldOf.follow(job);
    QStringList heardTold;
    // Collects the names of what sessionEvents reports, and checks that a reason comes only with
    // failures and disconnections.
    connect(&toldOf, &sessionEvents::happened, [&heardTold, &job](const printEvent &event) {
        heardTold.append(printEvent::nameOf(event.what));
        // A failure says why, in usbprint-send's words; the job is the one announced.
        QCOMPARE(event.reason.isEmpty(), event.what != printEvent::kind::failed &&
                                             event.what != printEvent::kind::disconnected);
        QCOMPARE(event.job, job.name());
    });
    if (!stopOn.isEmpty()) {
        const auto stopNow = [&job] { job.stop(); };
        if (stopOn == QLatin1String("held")) {
            // Once the printer holds the row's transfer, then it is let go.
            auto *watch = new QTimer(&job);
            connect(watch, &QTimer::timeout, [watch, stopNow] {
                if (fakeusb::held() == 1) {
                    watch->stop();
                    stopNow();
                    // The release comes after the stop, so the transfer in flight returns with the
                    // stop already made.
                    fakeusb::release();
                }
            });
            watch->start(5);
        } else if (stopOn == QLatin1String("sent")) {
            connect(&job, &jobSession::sent, stopNow);
        } else {
            connect(&job, &jobSession::stateReported, stopNow);
        }
    }
    // The spy is made before start so that an end reported during start is counted.
    QSignalSpy ended(&job, &jobSession::ended);
    jobSession::request what;
    what.path = files.write(QStringLiteral("temp.gcode"), JobFiles::text(jobSize));
    what.follow = follow;
    what.stateOnly = stateOnly;
    job.start(what);
    QVERIFY(ended.wait(30000));
    const QLatin1String row(QTest::currentDataTag());
    if (row == QLatin1String("stop during the announcement")) {
        // The stop meets the answer's read: the upload's start is told or not, and no chunk
        // follows the announcement.
        heard.events.removeAll(QStringLiteral("uploadStarted"));
        QCOMPARE(PrinterRun::writes().size(), 1);
    }
    if (row == QLatin1String("stop during the upload: no further chunk")) {
        // The announcement, the first chunk and the second, held: the third never starts.
        QCOMPARE(PrinterRun::writes().size(), 3);
    }
    QCOMPARE(heard.events, events);
    QCOMPARE(heardTold, told);
    QCOMPARE(queriesWritten(), queries);
    // Once ended, the printer is closed, and the library was never misused.
    QVERIFY(fakeusb::violations().isEmpty());
    // Device 0 is no longer open once the job has ended.
    QVERIFY(!isDeviceOpen(0));
    // After the end, a stop is refused as too late.
    QCOMPARE(job.stop(), jobSession::stopReply::tooLate);
}

void tst_jobSession::aStopBeforeTheStartEndsAtOnceAndTouchesNoPrinter() {
    jobSession job;
    Heard heard(job);
    // A stop before start ends the job at once with stoppedByUser, reported before stop returns.
    QCOMPARE(job.stop(), jobSession::stopReply::stopping);
    QCOMPARE(heard.events, QStringList{"ended:stoppedByUser"});
    jobSession::request what;
    what.path = files.write(QStringLiteral("temp.gcode"), JobFiles::text(10));
    job.start(what);
    // The later start does not launch the worker.
    QVERIFY(!job.workerStarted());
    // Posted events are delivered here so that any event queued by start would be heard before the
    // comparison.
    QCoreApplication::sendPostedEvents();
    QCOMPARE(heard.events, QStringList{"ended:stoppedByUser"});
    // The fake USB saw no call at all.
    QVERIFY(fakeusb::calls().isEmpty());
}

void tst_jobSession::aJobNotSendableNeverReachesThePrinter_data() {
    QTest::addColumn<QByteArray>("content"); // "-": no file
    QTest::addColumn<jobCheck>("check");
    // "-" leaves the file unwritten; an empty byte array writes a file of zero bytes.
    QTest::newRow("missing") << QByteArray("-") << jobCheck::missing;
    QTest::newRow("empty") << QByteArray() << jobCheck::empty;
}

void tst_jobSession::aJobNotSendableNeverReachesThePrinter() {
    QFETCH(QByteArray, content);
    QFETCH(jobCheck, check);
    const QString path = content == "-" ? files.path(QStringLiteral("none.gcode"))
                                        : files.write(QStringLiteral("temp.gcode"), content);
    jobSession job;
    Heard heard(job);
    jobSession::request what;
    what.path = path;
    job.start(what);
    // Refused and ended before start returns.
    QCOMPARE(heard.events,
             (QStringList{QStringLiteral("refused:%1").arg(int(check)), "ended:notSendable"}));
    QVERIFY(fakeusb::calls().isEmpty());
}

void tst_jobSession::aJobFindsItsPrinterBySerialNumber_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QStringList>("known"); // "bus/device=serial"
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("recorded"); // the serial number the job recorded
    QTest::addColumn<int>("asked");        // serial number requests
    // The name the job reports for the second printer on bus 001.
    const QString second = QStringLiteral("bus 001 device 002");
    // Index 0 points at the first printer, but the serial SN-B names the second. Only the device
    // whose serial number is not known is asked, so there is one request.
    QTest::newRow("the indices changed since the choice: the one not known is asked")
        << 0 << "SN-B" << QStringList{"001/001=SN-A"} << "answered" << second << "SN-B" << 1;
    QTest::newRow("every serial number known: none asked")
        << 0 << "SN-B" << QStringList{"001/001=SN-A", "001/002=SN-B"} << "answered" << second
        << "SN-B" << 0;
    // No printer has SN-C, so the job ends with no printer, no name and no serial number recorded.
    QTest::newRow("that serial number is gone")
        << 1 << "SN-C" << QStringList{"001/001=SN-A", "001/002=SN-B"} << "noPrinter"
        << ""
        << "" << 0;
    // With no serial number the index alone chooses the printer. Nothing is asked, and a serial
    // number is recorded only when the known list has it.
    QTest::newRow("by index, as the window does: nothing asked")
        << 1 << "" << QStringList{} << "answered" << second << "" << 0;
    QTest::newRow("by index, its serial number known")
        << 1 << "" << QStringList{"001/002=SN-B"} << "answered" << second << "SN-B" << 0;
}

void tst_jobSession::aJobFindsItsPrinterBySerialNumber() {
    QFETCH(int, index);
    QFETCH(QString, serial);
    QFETCH(QStringList, known);
    QFETCH(QString, outcome);
    QFETCH(QString, name);
    QFETCH(QString, recorded);
    QFETCH(int, asked);
    // The two printers share vendor and product ids, so only their serial numbers tell them apart.
    fakeusb::setBusses({{{0x0483, 0x5710, "SN-A"}, {0x0483, 0x5710, "SN-B"}}});
    // The one reply answers the state query.
    fakeusb::queueReads({"PrintPause"});
    jobSession job;
    Heard heard(job);
    QSignalSpy ended(&job, &jobSession::ended);
    jobSession::request what;
    what.stateOnly = true;
    what.printerIndex = index;
    what.printerSerial = serial;
    for (const QString &entry : known) {
        // Each entry splits at the first '=' into the "bus/device" key and the serial number.
        what.knownSerials.insert(entry.section('=', 0, 0), entry.section('=', 1));
    }
    job.start(what);
    QVERIFY(ended.wait(30000));
    QCOMPARE(heard.events.last(), QStringLiteral("ended:") + outcome);
    QCOMPARE(job.printerName(), name);
    QCOMPARE(job.printerSerial(), recorded);
    // Each usb_get_string_simple call is one serial number request.
    QCOMPARE(int(fakeusb::callNames().count("usb_get_string_simple")), asked);
    // The query went to the second printer, and nothing to the first.
    QStringList written;
    // Tags each bulk write by whether its handle opened the device fakeusb published at 0, 1, the
    // second printer.
    for (const fakeusb::Call &call : fakeusb::calls()) {
        if (call.function == QLatin1String("usb_bulk_write")) {
            written << QString::fromLatin1(call.data) +
                           (fakeusb::openedDevice(call.handle) == fakeusb::publishedDevice(0, 1)
                                ? QStringLiteral(" to the second")
                                : QStringLiteral(" elsewhere"));
        }
    }
    // An answered query is exactly one M700 written to the second printer, and a missing printer
    // gets no write.
    QCOMPARE(written, outcome == QLatin1String("answered") ? QStringList{"M700 to the second"}
                                                           : QStringList{});
    QVERIFY(fakeusb::violations().isEmpty());
}

void tst_jobSession::everyPhaseAndEvent_data() {
    QTest::addColumn<QByteArray>("content"); // "-": no file
    QTest::addColumn<QStringList>("reads");
    // "window" sets both leaveUnreadableToWorker and pollOnAfterDeclineOrLoss.
    QTest::addColumn<QString>("options"); // "window": as the window asks; "state": a query
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<qint64>("bytes"); // sent, as the session reads it at the end

    const QByteArray job = JobFiles::text(jobSize);
    // The events every job that opens an upload has before its first chunk.
    const QStringList open{"began", "uploadOpened", "phase:announcing", "announced"};
    // Progress percents are whole numbers rounded down: 1048575 of 2097160 bytes is just under
    // 50%, giving 49, and 2097150 is just under 100%, giving 99.
    const QStringList upload = open + QStringList{"phase:uploading",
                                                  "uploadStarted",
                                                  "progress:49 1048575",
                                                  "progress:99 2097150",
                                                  QStringLiteral("progress:100 %1").arg(jobSize),
                                                  "phase:sent",
                                                  "uploadClosed",
                                                  "sent"};
    // Each state report follows its phase change, and phase:ended comes after the last state and
    // just before ended.
    QTest::newRow("printing, paused, finished")
        << job << QStringList{"ok", "NotPrintFinished", "PrintPause", "PrintFinished"} << ""
        << upload + QStringList{"phase:printing",   "state:NotPrintFinished", "phase:paused",
                                "state:PrintPause", "state:PrintFinished",    "phase:ended",
                                "ended:finished"}
        << qint64(jobSize);
    // After a "no", the upload is closed before the problem and the failure are reported, and no
    // byte counts as sent.
    QTest::newRow("a no ends the job: a failure")
        << job << QStringList{"no"} << ""
        << open + QStringList{"uploadClosed", "problem:declined", "failed:declined", "phase:ended",
                              "ended:declined"}
        << qint64(0);
    // The states are the printer's own print's: the phase stays, and nothing failed.
    QTest::newRow("a no polled on, as the window asks")
        << job << QStringList{"no", "NotPrintFinished", "PrintFinished"} << "window"
        << open + QStringList{"uploadClosed",        "problem:declined", "state:NotPrintFinished",
                              "state:PrintFinished", "phase:ended",      "ended:declined"}
        << qint64(0);
    // An empty file is refused before any upload opens, so the events go straight from began to
    // the failure.
    QTest::newRow("refused before the printer hears of it")
        << QByteArray() << QStringList{} << ""
        << QStringList{"began", "refused:3", "failed:notSendable", "phase:ended",
                       "ended:notSendable"}
        << qint64(0);
    // With the window's options, a missing file is not refused up front: the upload opens and the
    // worker reports the file unreadable.
    QTest::newRow("a missing file left to the worker, as the window asks")
        << QByteArray("-") << QStringList{} << "window" << QStringList{"began",
                                                                       "uploadOpened",
                                                                       "problem:jobUnreadable",
                                                                       "uploadClosed",
                                                                       "failed:notSendable",
                                                                       "phase:ended",
                                                                       "ended:notSendable"}
        << qint64(0);
    // Unlike a "no", an unexpected answer is reported before the upload is closed.
    QTest::newRow("an unexpected answer")
        << job << QStringList{"xx"} << ""
        << open + QStringList{"problem:unexpectedAnswer", "uploadClosed", "failed:badAnswer",
                              "phase:ended", "ended:badAnswer"}
        << qint64(0);
    // A state query needs no file, so the path points at one never written.
    QTest::newRow("a state query")
        << QByteArray("-") << QStringList{"PrintPause"} << "state"
        << QStringList{"began", "state:PrintPause", "phase:ended", "ended:answered"} << qint64(0);
}

void tst_jobSession::everyPhaseAndEvent() {
    QFETCH(QByteArray, content);
    QFETCH(QStringList, reads);
    QFETCH(QString, options);
    QFETCH(QStringList, events);
    QFETCH(qint64, bytes);
    fakeusb::queueReads(reads);
    jobSession job;
    Told told(job);
    QSignalSpy ended(&job, &jobSession::ended);
    jobSession::request what;
    what.path = content == "-" ? files.path(QStringLiteral("none.gcode"))
                               : files.write(QStringLiteral("temp.gcode"), content);
    what.stateOnly = options == QLatin1String("state");
    what.leaveUnreadableToWorker = what.pollOnAfterDeclineOrLoss =
        options == QLatin1String("window");
    job.start(what);
    // A job refused inside start has already ended before the wait, which would then wait for an
    // end that never comes again, so the count is checked first.
    QVERIFY(ended.count() == 1 || ended.wait(30000));
    QCOMPARE(told.events, events);
    QCOMPARE(job.now(), jobSession::phase::ended);
    // bytesSent stays 0 for every job that ends before the upload.
    QCOMPARE(job.bytesSent(), bytes);
    QVERIFY(!isDeviceOpen(0));
}

void tst_jobSession::timeLeft_data() {
    QTest::addColumn<qint64>("estimate"); // seconds; -1: none
    QTest::addColumn<qint64>("printMs");
    QTest::addColumn<QString>("left"); // "none", "past" or whole seconds
    // 600400 ms count as 600 whole seconds printed, which leaves 3600 - 600 = 3000.
    QTest::newRow("on time") << qint64(3600) << qint64(600400) << "3000";
    // 9900 ms count as 9 s printed, so 1 s of the 10 is left.
    QTest::newRow("less than a second left: one") << qint64(10) << qint64(9900) << "1";
    // Reaching the estimate exactly already counts as past.
    QTest::newRow("just at the estimate") << qint64(3600) << qint64(3600000) << "past";
    QTest::newRow("past the estimate") << qint64(60) << qint64(4000000) << "past";
    QTest::newRow("an estimate of nothing") << qint64(0) << qint64(0) << "past";
    QTest::newRow("no estimate") << qint64(-1) << qint64(1000) << "none";
    // Three days less one day printed leave 172800 s.
    QTest::newRow("days") << qint64(3 * 86400) << qint64(86400000) << "172800";
}

void tst_jobSession::timeLeft() {
    QFETCH(qint64, estimate);
    QFETCH(qint64, printMs);
    QFETCH(QString, left);
    const jobSession::timeLeft told = jobSession::leftOf(estimate, printMs);
    QCOMPARE(told.known ? told.past ? QStringLiteral("past") : QString::number(told.seconds())
                        : QStringLiteral("none"),
             left);
    // Whole seconds: printed and left make the estimate.
    if (told.known && !told.past) {
        // printMs is truncated to whole seconds: 600400 / 1000 = 600, and 600 + 3000 = 3600.
        QCOMPARE(printMs / 1000 + told.seconds(), estimate);
    }
}

void tst_jobSession::uploadPace() {
    // The upload's pace: none before a byte and a moment, then bytes a second and the rest.
    QCOMPARE(jobSession::paceOf(0, 1000, 100).secondsLeft, -1);
    QCOMPARE(jobSession::paceOf(100, 1000, 0).bytesPerSecond, 0);
    // Half a megabyte in one second is 500000 bytes a second, and the other 500000 bytes take 1 s.
    QCOMPARE(jobSession::paceOf(500000, 1000000, 1000).bytesPerSecond, 500000);
    QCOMPARE(jobSession::paceOf(500000, 1000000, 1000).secondsLeft, 1);
    // Nothing is left to send, so 0 seconds are left.
    QCOMPARE(jobSession::paceOf(1000, 1000, 10).secondsLeft, 0);
    // The last byte at a megabyte a second still takes a second: never 0 while a byte remains.
    QCOMPARE(jobSession::paceOf(999999, 1000000, 1000).secondsLeft, 1);
    // A rest and a time whose product no qint64 holds: still the seconds they make.
    const qint64 rest = (qint64(1) << 32) - 1;
    const double huge = double(jobSession::paceOf(1, rest + 1, qint64(1) << 33).secondsLeft);
    QVERIFY2(qAbs(huge / (double(rest) * double(qint64(1) << 33) / 1000) - 1) < 1e-9,
             qPrintable(QString::number(huge)));
}

void tst_jobSession::theClocksReadTheSessionsClockAndStopWithTheJob() {
    fakeusb::queueReads({"ok", "NotPrintFinished", "PrintFinished"});
    // The session reads time only from this clock, given through the request below, so the time
    // advances only when the test moves it.
    manualClock clock;
    jobSession job;
    // The upload takes 4 s and the print 600.4 s of the test's clock, whatever the machine's.
    QObject::connect(&job, &jobSession::uploadStarted, [&] { clock.advance(4000); });
    qint64 uploadAtSent = -2;
    QObject::connect(&job, &jobSession::sent, [&] {
        // The upload ran from 0 to 4000 ms of the test clock; the print clock starts at sent and
        // has read nothing yet.
        uploadAtSent = job.uploadMs();
        QCOMPARE(job.printMs(), 0);
        clock.advance(600400);
    });
    jobSession::timeLeft leftWhilePrinting;
    qint64 sinceFirstState = -2;
    QObject::connect(&job, &jobSession::stateReported, [&](const printerState &state) {
        // At the printing state 600400 ms have passed since sent, so with the 3600 s estimate 3000
        // s are left. The first state is this moment, so sinceFirstStateMs reads 0.
        if (state.what() == printerState::kind::printing) {
            leftWhilePrinting = job.left();
            sinceFirstState = job.sinceFirstStateMs();
            clock.advance(1500);
        }
    });
    QSignalSpy ended(&job, &jobSession::ended);
    // Before start the clocks read -1 and no time left is known.
    QCOMPARE(job.uploadMs(), -1);
    QCOMPARE(job.printMs(), -1);
    QVERIFY(!job.left().known);
    jobSession::request what;
    // The ";TIME:3600" line at the head of the job gives the 3600 s estimate.
    what.path = files.write(QStringLiteral("temp.gcode"), ";TIME:3600\n" + JobFiles::text(jobSize));
    what.clock = clock.clock();
    job.start(what);
    QVERIFY(ended.count() == 1 || ended.wait(30000));
    QCOMPARE(uploadAtSent, 4000);
    QVERIFY(leftWhilePrinting.known && !leftWhilePrinting.past);
    QCOMPARE(leftWhilePrinting.seconds(), 3000);
    QCOMPARE(sinceFirstState, 0);
    // Ended: the clocks stand however far the hands move.
    clock.advance(3600 * 1000);
    // The upload clock keeps its 4000 ms.
    QCOMPARE(job.uploadMs(), 4000);
    // The print clock stopped at 600400 + 1500 = 601900 ms.
    QCOMPARE(job.printMs(), 601900);
    // 601900 ms count as 601 s printed, which leaves 3600 - 601 = 2999.
    QCOMPARE(job.left().seconds(), 3000 - 1);
    // Unlike the others, sinceFirstStateMs keeps counting after the end: the 1500 ms before it and
    // the hour moved since.
    QCOMPARE(job.sinceFirstStateMs(), 1500 + 3600 * 1000);
}

// No GUI is needed; the event loop that QSignalSpy::wait runs is enough.
QTEST_GUILESS_MAIN(tst_jobSession)
#include "tst_jobSession.moc"
