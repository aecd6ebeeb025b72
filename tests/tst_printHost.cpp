// SPDX-License-Identifier: GPL-3.0-or-later
#include "fakeUsb.h"
#include "jobFiles.h"
#include "link/printerWatcher.h"
#include "link/sendDataThread.h"
#include "manualClock.h"
#include "serve/access/sessionStore.h"
#include "serve/api/hostApi.h"
#include "serve/host/jobHost.h"
#include "serve/store/incomingJob.h"
#include "serve/store/jobLibrary.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QThread>
#include <QtTest>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

using fakeusb::Step;

// The print host on the fake printer as a client sees it: the answers of the routes, the push
// channel's state and events, and what the bus was asked for them.
class tst_printHost : public QObject {
    Q_OBJECT
private slots:
    // QtTest runs init before each test function and cleanup after it.
    void init();
    void cleanup();
    void everyReaderTellsTheSameState_data();
    void everyReaderTellsTheSameState();
    void aPrintThatCannotStartIsRefusedWithItsReason_data();
    void aPrintThatCannotStartIsRefusedWithItsReason();
    void theJobsTurnsComeInOrder_data();
    void theJobsTurnsComeInOrder();
    void statusReadsLeaveTheBusQuiet();
    void aHugeJobsCompletionEndsAt100();
};

using Script = std::function<void()>;
// Registering std::function lets a data row carry a script that queues the fake printer's answers
// before the host starts.
Q_DECLARE_METATYPE(Script)

namespace {

// A printer with serial SN-A. statusReadsLeaveTheBusQuiet puts it on the bus and chooses it by
// that serial.
const fakeusb::DeviceId printerA{0x0483, 0x5710, "SN-A"};
// The size given to JobFiles::text for the small jobs.
constexpr int jobSize = 10;

// The server's pieces as main puts them together, on a scratch jobs folder.
struct Host {
    // A chunk held at the printer goes on before the job's session waits for its worker.
    ~Host() { fakeusb::release(); }
    // Members are built in declaration order, so the watcher exists before host takes it, and
    // library, sessions and host exist before api. The choice picks the printer: empty means index
    // 0, as the "no printer at index 0" refusal shows, and a serial such as "SN-A" selects by
    // serial.
    explicit Host(const QString &choice = QString()) : host(choice, watcher) {
        QString error;
        // A jobs folder that cannot be prepared stops the run, since no route could work on it.
        if (!library.prepare(error)) {
            qFatal("%s", qPrintable(error));
        }
        watcher.start();
        // As the push channel hands them on.
        QObject::connect(&host, &jobHost::turned,
                         [this](const QString &type, const QJsonObject &payload) {
                             // Each event goes through eventMessage and back, so the test sees the
                             // JSON a push client receives. The type and the payload's name are
                             // appended together, which keeps events and names the same length.
                             const QJsonObject event =
                                 QJsonDocument::fromJson(hostApi::eventMessage(type, payload))
                                     .object()
                                     .value(QStringLiteral("event"))
                                     .toObject();
                             events << event.value(QStringLiteral("type")).toString();
                             names << event.value(QStringLiteral("payload"))
                                          .toObject()
                                          .value(QStringLiteral("name"))
                                          .toString();
                         });
    }

    // Every request carries the same Host header and a JSON body, "{}" when none is given. The
    // answer comes straight back from hostApi::answer on this thread.
    httpAnswer ask(const QByteArray &method, const QString &path, const QJsonObject &body = {}) {
        httpRequest request;
        request.method = method;
        request.path = path;
        request.host = "127.0.0.1:5000";
        request.body = QJsonDocument(body).toJson();
        return api.answer(request);
    }
    QJsonObject get(const QString &path, int &status) {
        // status is an out parameter. A body that is not a JSON object yields an empty object.
        const httpAnswer answer = ask("GET", path);
        status = answer.status;
        return QJsonDocument::fromJson(answer.body).object();
    }
    // Stores a job of that content and asks for its print, as a client's "select and print".
    httpAnswer print(const QByteArray &content, const QString &name = QStringLiteral("job.gcode")) {
        // The job is written straight into the library's folder rather than uploaded, so only the
        // select-and-print route is exercised.
        QFile file(library.pathOf(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) {
            qFatal("cannot store %s", qPrintable(name));
        }
        file.close();
        return ask("POST", QStringLiteral("/api/files/local/") + name,
                   {{QStringLiteral("command"), QStringLiteral("select")},
                    {QStringLiteral("print"), true}});
    }
    // An upload with print=true, as the receiver hands it over.
    httpAnswer upload(const QByteArray &content) {
        httpRequest request;
        request.method = "POST";
        request.path = QStringLiteral("/api/files/local");
        request.host = "127.0.0.1:5000";
        request.upload = true;
        // The content goes through the library's receiver, as an upload's bytes do, before the
        // request hands it on.
        incomingJob incoming = library.receive();
        if (!incoming.write(content.constData(), content.size())) {
            qFatal("cannot write the upload");
        }
        request.incoming = std::make_shared<incomingJob>(std::move(incoming));
        request.name = QStringLiteral("job.gcode");
        request.size = content.size();
        request.print = true;
        // Answered once the job is on disk, on a worker.
        std::optional<httpAnswer> answer;
        // The callback fills the local optional, and qWaitFor runs the event loop until it is set,
        // for up to 10 seconds.
        api.upload(request, [&answer](const httpAnswer &what) { answer = what; });
        if (!QTest::qWaitFor([&answer] { return answer.has_value(); }, 10000)) {
            qFatal("the upload was not answered");
        }
        return *answer;
    }
    QJsonObject pushedState() {
        // Reads current.state from the message the push channel sends, the same state every pushed
        // client gets.
        return QJsonDocument::fromJson(api.currentMessage())
            .object()
            .value(QStringLiteral("current"))
            .toObject()
            .value(QStringLiteral("state"))
            .toObject();
    }
    // The state's text, such as "Printing" or "Operational". The tests match it by prefix.
    QString text() { return pushedState().value(QStringLiteral("text")).toString(); }

    QTemporaryDir folder;
    jobLibrary library{folder.path()};
    sessionStore sessions;
    // The watcher's beat stands still until a test moves it; a job's give-back still wakes it.
    manualClock clock;
    printerWatcher watcher{clock.clock()};
    jobHost host;
    hostApi api{host, library, sessions};
    QStringList events;
    QStringList names;
};

// Another program holding the printer through its lock file: this test run as `--hold`.
struct OtherProgram {
    // Runs this same test binary as a child with --hold and waits up to 10 seconds for its "held"
    // line, which main prints only once it has the printer open.
    OtherProgram() {
        process.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--hold")});
        if (!process.waitForReadyRead(10000)) {
            qFatal("the other program did not take the printer");
        }
    }
    ~OtherProgram() {
        // Closing the child's stdin ends its read loop, so it releases the printer and exits.
        process.closeWriteChannel();
        process.waitForFinished(10000);
    }
    QProcess process;
};

int callsOf(const QVector<fakeusb::Call> &calls, const char *function) {
    // Counts the recorded bus calls made to the named function.
    return int(std::count_if(calls.begin(), calls.end(), [function](const fakeusb::Call &c) {
        return c.function == QLatin1String(function);
    }));
}

// Scripts for the printer: its answer to the announcement and its replies to the state queries.
Script replies(const QStringList &texts) {
    // The texts are copied into the script and queued only when it runs, which the tests do before
    // building a Host.
    return [texts] { fakeusb::queueReads(texts); };
}

// The one chunk of the job is held at the printer until the host goes: the upload stays under
// way.
Script heldUpload() {
    return [] {
        // The first write, the announcement, goes through. The second, the job's chunk, stays
        // pending until fakeusb::release, which ~Host calls. "ok" is the reply read after the
        // announcement.
        fakeusb::queueWrite({});
        fakeusb::queueWrite(Step{Step::automatic, {}, Step::untilReleased});
        fakeusb::queueReads({"ok"});
    };
}

// Returns count copies of text, in order.
QStringList times(int count, const QString &text) {
    QStringList list;
    for (int i = 0; i < count; ++i) {
        list << text;
    }
    return list;
}

// Twenty identical replies give the repeated state queries something to read.
const QStringList printing = times(20, QStringLiteral("NotPrintFinished"));
const QStringList paused = times(20, QStringLiteral("PrintPause"));

} // namespace

void tst_printHost::init() {
    // Each test function starts from a fresh fake bus with one printer; the rows that need no
    // printer clear it.
    JobFiles::resetUsb();
    fakeusb::setBusses({{fakeusb::printer}});
}

void tst_printHost::cleanup() {
    // The jobs that ended go, as the server's loop would let them.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(fakeusb::violations().isEmpty());
}

void tst_printHost::everyReaderTellsTheSameState_data() {
    QTest::addColumn<QString>("setup");
    QTest::addColumn<Script>("script");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("status"); // of /api/printer
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<QString>("connection");

    const Script none = [] {};
    // setup names what happens before reading the state. "none" empties the bus, "held" starts
    // OtherProgram, "print" starts a job, and "unplug" removes the printer once the host is
    // running.
    QTest::newRow("no printer") << "none" << none << "Offline" << 409
                                << QStringList{"closedOrError"} << "Closed";
    QTest::newRow("operational") << "" << none << "Operational" << 200
                                 << QStringList{"operational", "ready"} << "Operational";
    // Only the prefix is compared, since the child's pid follows it.
    QTest::newRow("held by another program")
        << "held" << none << "Printer in use by tst_printHost (pid " << 200
        << QStringList{"operational"} << "Printer in use by tst_printHost (pid ";
    QTest::newRow("sending") << "print" << heldUpload() << "Sending file to SD" << 200
                             << QStringList{"operational", "printing"} << "Sending file to SD";
    QTest::newRow("printing") << "print" << replies(QStringList{"ok"} + printing) << "Printing"
                              << 200 << QStringList{"operational", "printing"} << "Printing";
    QTest::newRow("paused") << "print" << replies(QStringList{"ok"} + paused) << "Paused" << 200
                            << QStringList{"operational", "paused"} << "Paused";
    // The printer answers "xx" to the announcement, which fails the job. The error flags then
    // stand together with operational and ready.
    QTest::newRow("error after a failure")
        << "print" << replies({"xx"}) << "Error" << 200
        << QStringList{"operational", "closedOrError", "error", "ready"} << "Error";
    QTest::newRow("offline after an unplug")
        << "unplug" << none << "Offline" << 409 << QStringList{"closedOrError"} << "Closed";
}

void tst_printHost::everyReaderTellsTheSameState() {
    QFETCH(QString, setup);
    QFETCH(Script, script);
    QFETCH(QString, text);
    QFETCH(int, status);
    QFETCH(QStringList, flags);
    QFETCH(QString, connection);
    if (setup == QLatin1String("none")) {
        fakeusb::setBusses({});
    }
    std::unique_ptr<OtherProgram> other;
    if (setup == QLatin1String("held")) {
        other = std::make_unique<OtherProgram>();
    }
    // The script queues the printer's replies before the Host exists, so they are waiting when the
    // job starts.
    script();
    Host host;
    if (setup == QLatin1String("print")) {
        QCOMPARE(host.print(JobFiles::text(jobSize)).status, 204);
    }
    if (setup == QLatin1String("unplug")) {
        QCOMPARE(host.text(), QStringLiteral("Operational"));
        fakeusb::setBusses({});
        // The watcher's next beat tells every reader.
        host.clock.advance(printerWatcher::scanInterval);
    }
    // Polls for up to 10 seconds, because jobs and watcher beats change the state on other threads
    // and through posted events.
    QTRY_VERIFY_WITH_TIMEOUT(host.text().startsWith(text), 10000);

    int answered = 0;
    const QJsonObject printer = host.get(QStringLiteral("/api/printer"), answered);
    // An offline /api/printer answers 409, and its body is then not checked.
    QCOMPARE(answered, status);
    if (status == 200) {
        QVERIFY(printer.value("state").toObject().value("text").toString().startsWith(text));
    }
    const QJsonObject job = host.get(QStringLiteral("/api/job"), answered);
    QVERIFY(job.value("state").toString().startsWith(text));
    const QJsonObject current = host.get(QStringLiteral("/api/connection"), answered);
    QVERIFY(current.value("current").toObject().value("state").toString().startsWith(connection));
    const httpAnswer page = host.ask("GET", QStringLiteral("/"));
    // The web page must show the same text, HTML-escaped as it appears there.
    QVERIFY(QString::fromUtf8(page.body).contains(text.toHtmlEscaped()));

    // Only flags set to true count. Both lists are sorted, so the order of the JSON keys does not
    // matter.
    const QJsonObject pushed = host.pushedState().value("flags").toObject();
    QStringList raised;
    for (auto it = pushed.begin(); it != pushed.end(); ++it) {
        if (it.value().toBool()) {
            raised << it.key();
        }
    }
    raised.sort();
    flags.sort();
    QCOMPARE(raised, flags);
    // The job's error must name the reply that came instead of "ok".
    if (setup == QLatin1String("print") && text == QLatin1String("Error")) {
        QVERIFY(job.value("error").toString().contains("instead of \"ok\""));
    }
}

void tst_printHost::aPrintThatCannotStartIsRefusedWithItsReason_data() {
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("choice");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QStringList>("events");

    const QByteArray job = JobFiles::text(jobSize);
    // The expected events are the first job's, which did start; the refused second print adds
    // none.
    QTest::newRow("another job is being sent")
        << "busy"
        << "" << job << "job.gcode is being sent to the printer" << QStringList{"PrintStarted"};
    QTest::newRow("no printer") << "none"
                                << "" << job << "Printer is not operational: no printer at index 0"
                                << QStringList{};
    QTest::newRow("no printer of that serial number")
        << ""
        << "SN-X" << job << "Printer is not operational: no printer with serial SN-X"
        << QStringList{};
    QTest::newRow("held by another program")
        << "held"
        << "" << job << "the printer is in use by tst_printHost (pid " << QStringList{};
    // Stored whole, emptied before its print: the job check's words, and no start told.
    QTest::newRow("the job check refuses it")
        << ""
        << "" << QByteArray() << "is empty: slice the model again" << QStringList{"PrintFailed"};
}

void tst_printHost::aPrintThatCannotStartIsRefusedWithItsReason() {
    QFETCH(QString, setup);
    QFETCH(QString, choice);
    QFETCH(QByteArray, content);
    QFETCH(QString, reason);
    QFETCH(QStringList, events);
    if (setup == QLatin1String("none")) {
        fakeusb::setBusses({});
    }
    std::unique_ptr<OtherProgram> other;
    if (setup == QLatin1String("held")) {
        other = std::make_unique<OtherProgram>();
    }
    Host host(choice);
    if (setup == QLatin1String("busy")) {
        // heldUpload holds the first job's chunk, so that job is still being sent when the second
        // print is asked for.
        heldUpload()();
        QCOMPARE(host.print(JobFiles::text(jobSize)).status, 204);
        // The announcement is written, the chunk under way.
        QTRY_COMPARE(int(fakeusb::writes(0x01).size()), 1);
    }
    // A refusal must not add a single write to what was written before.
    const int writesBefore = int(fakeusb::writes(0x01).size());
    const httpAnswer answer = host.print(content, QStringLiteral("second.gcode"));
    QCOMPARE(answer.status, 409);
    const QString error =
        QJsonDocument::fromJson(answer.body).object().value(QStringLiteral("error")).toString();
    QVERIFY2(error.contains(reason), qPrintable(error));
    // A refusal is decided on this thread: what it tells is told once the posted events are
    // through.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QCOMPARE(host.events, events);
    QCOMPARE(int(fakeusb::writes(0x01).size()), writesBefore);
    // A refused job stays in the library.
    QVERIFY(QFile::exists(host.library.pathOf(QStringLiteral("second.gcode"))));
}

void tst_printHost::theJobsTurnsComeInOrder_data() {
    QTest::addColumn<Script>("script");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("events");

    const QByteArray job = JobFiles::text(jobSize);
    // The upload is answered 201 even when the print later fails. Only the job check's refusal
    // answers 409.
    QTest::newRow("printed") << replies({"ok", "PrintFinished"}) << job << 201
                             << QStringList{"Upload", "PrintStarted", "PrintDone"};
    QTest::newRow("declined") << replies({"no"}) << job << 201
                              << QStringList{"Upload", "PrintStarted", "PrintFailed"};
    // The second write, the job's chunk, ends with the scripted result. The expected events show
    // the job failing and then the printer's loss being told.
    QTest::newRow("unplugged during the upload") << Script([] {
        fakeusb::queueWrite({});
        fakeusb::queueWrite(Step{-19, {}, 0});
        fakeusb::queueReads({"ok"});
    }) << job << 201 << QStringList{"Upload", "PrintStarted", "PrintFailed", "Disconnected"};
    QTest::newRow("refused by the job check")
        << Script([] {}) << QByteArray() << 409 << QStringList{"Upload", "PrintFailed"};
}

void tst_printHost::theJobsTurnsComeInOrder() {
    QFETCH(Script, script);
    QFETCH(QByteArray, content);
    QFETCH(int, status);
    QFETCH(QStringList, events);
    script();
    Host host;
    QCOMPARE(host.upload(content).status, status);
    // Waits up to 20 seconds for as many events as expected. Their order is checked only once the
    // job has ended.
    QTRY_COMPARE_WITH_TIMEOUT(host.events.size(), events.size(), 20000);
    // The last turn comes from the job's end, once its worker has finished: nothing can follow
    // but what is posted already.
    QTRY_VERIFY(host.host.job().end != jobEnding::none);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QCOMPARE(host.events, events);
    // Every event must name the uploaded job.
    QCOMPARE(host.names, times(events.size(), QStringLiteral("job.gcode")));
}

void tst_printHost::statusReadsLeaveTheBusQuiet() {
    fakeusb::setBusses({{printerA}});
    // By serial number: a host that scanned per request would open the printer each time too.
    Host host(QStringLiteral("SN-A"));
    // Counting starts once the host is built, so the calls it made while starting are left out.
    const int mark = int(fakeusb::calls().size());
    // The watcher's beat stands still: any scan now would be a reader's.
    for (int i = 0; i < 200; ++i) {
        int status = 0;
        const QJsonObject printer = host.get(QStringLiteral("/api/printer"), status);
        QCOMPARE(status, 200);
        QCOMPARE(printer.value("state").toObject().value("text").toString(),
                 QStringLiteral("Operational"));
        host.get(QStringLiteral("/api/job"), status);
        host.get(QStringLiteral("/api/connection"), status);
        host.ask("GET", QStringLiteral("/"));
        host.api.currentMessage();
    }
    // Only the calls after the mark are checked: there must be no bus scan, no open and no reading
    // of a string descriptor.
    const QVector<fakeusb::Call> during = fakeusb::calls().mid(mark);
    QCOMPARE(callsOf(during, "usb_find_busses"), 0);
    QCOMPARE(callsOf(during, "usb_open"), 0);
    QCOMPARE(callsOf(during, "usb_get_string_simple"), 0);
}

// 300 MiB in 301 chunks at no cost per transfer: no signal per chunk reaches the host, and what
// a client reads of the job still ends at 100.
void tst_printHost::aHugeJobsCompletionEndsAt100() {
    // 300 MiB, 314572800 bytes.
    constexpr qint64 size = 300LL << 20;
    fakeusb::keepWrittenBytes(16);
    // The replies are queued before the Host exists, so the job finds them when it starts.
    fakeusb::queueReads({"ok", "PrintFinished"});
    Host host;
    const QString name = QStringLiteral("big.gcode");
    // The file is sparse, so 300 MiB costs no disk space and little writing time.
    JobFiles::sparse(host.library.pathOf(name), size);
    QCOMPARE(host.ask("POST", QStringLiteral("/api/files/local/") + name,
                      {{QStringLiteral("command"), QStringLiteral("select")},
                       {QStringLiteral("print"), true}})
                 .status,
             204);
    // Allows up to 60 seconds for the whole job to be sent and finished.
    QTRY_VERIFY_WITH_TIMEOUT(host.events.contains(QStringLiteral("PrintDone")), 60000);
    int status = 0;
    const QJsonObject job = host.get(QStringLiteral("/api/job"), status);
    QCOMPARE(status, 200);
    const QJsonObject progress = job.value(QStringLiteral("progress")).toObject();
    // completion must be exactly 100.0 and filepos the full size: the last chunk's progress has to
    // reach the reader.
    QCOMPARE(progress.value(QStringLiteral("completion")).toDouble(), 100.0);
    QCOMPARE(progress.value(QStringLiteral("filepos")).toDouble(), double(size));
}

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    // The --hold child puts the same fake bus in place as the parent.
    if (argc == 2 && qstrcmp(argv[1], "--hold") == 0) {
        // The parent's runtime folder, inherited; the printer stays taken until stdin closes.
        fakeusb::setBusses({{fakeusb::printer}});
        sendDataThread thread;
        // Exits with 1 without printing "held" if it cannot take the printer, so the parent's wait
        // times out and stops the run.
        if (!thread.openPrinter()) {
            return 1;
        }
        std::fputs("held\n", stdout);
        std::fflush(stdout);
        // Reads stdin until EOF, which comes when the parent closes its write channel.
        while (std::fgetc(stdin) != EOF) {
        }
        thread.closePrinterQuietly();
        return 0;
    }
    tst_printHost test;
    // Any other arguments go to QTest as usual.
    return QTest::qExec(&test, argc, argv);
}
#include "tst_printHost.moc"
