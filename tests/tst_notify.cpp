// SPDX-License-Identifier: GPL-3.0-or-later
// The session's events as Apprise's arguments and as MQTT's payloads, and the runs of a stand-in
// apprise on PATH: what it was given, and what a missing, failing or hanging one leaves behind.
#include "link/printThumbnail.h"
#include "notify/appriseMessage.h"
#include "notify/appriseNotifier.h"
#include "notify/mqttPublisher.h"
#include "notify/mqttTopics.h"
#include "notify/secretFile.h"
#include "support/manualClock.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// Lets the enum serve as a QTest column type and be read back with QFETCH.
Q_DECLARE_METATYPE(printEvent::kind)

namespace {

// The durations are 3725 s (1 h 2 min 5 s) and 3600 s. A failed event adds a reason; an app
// request drops the job and names an app and an address.
printEvent sample(printEvent::kind what) {
    printEvent event;
    event.what = what;
    event.job = QStringLiteral("-cube.gcode");
    event.printSeconds = 3725;
    event.estimateSeconds = 3600;
    event.serial = QStringLiteral("SN42");
    event.page = QStringLiteral("http://192.0.2.7:8765/");
    if (what == printEvent::kind::failed) {
        event.reason = QStringLiteral("lost contact with the printer");
    }
    if (what == printEvent::kind::appRequest) {
        event.job.clear();
        event.app = QStringLiteral("Farm");
        event.address = QStringLiteral("192.0.2.9");
    }
    return event;
}

// A stand-in for apprise: writes its arguments, one a line, then does what body says.
QString standIn(const QTemporaryDir &dir, const QByteArray &body) {
    // The script writes to "$0.args", that is, this path plus ".args", which argumentsSeen()
    // reads.
    const QString path = dir.filePath(QStringLiteral("apprise"));
    QFile script(path);
    script.open(QIODevice::WriteOnly);
    // Each argument goes on its own line. If ATTACH_COPY is set, the file after each --attach is
    // copied to that path. Then the row's body runs.
    script.write("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n"
                 "[ -n \"$ATTACH_COPY\" ] && while [ $# -gt 0 ]; do [ \"$1\" = --attach ] && "
                 "cp \"$2\" \"$ATTACH_COPY\"; shift; done\n" +
                 body + "\n");
    script.close();
    // Owner read, write and execute only, so it can be run by path.
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// A missing .args file gives an empty list. removeLast() drops the empty piece after the final
// newline. An argument holding line breaks, such as the message body, spans several lines, which
// is why runs() compares only the first four.
QStringList argumentsSeen(const QString &program) {
    QFile file(program + QStringLiteral(".args"));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    lines.removeLast();
    return lines;
}

// A TCP port of 127.0.0.1 that nobody listens on now (0: none found); with connects, whether
// someone listens on it.
sockaddr_in loopback(quint16 port) {
    // Both fields are set in network byte order; port 0 lets bind() choose a port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Binds to port 0, reads back the port the system picked, then closes. The port is unused only as
// of that moment. A failed socket() or bind() gives 0.
quint16 freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    const bool bound = bind(fd, reinterpret_cast<sockaddr *>(&address), size) == 0 &&
                       getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0;
    close(fd);
    return bound ? ntohs(address.sin_port) : 0;
}

// True only when a connect to the loopback port succeeds, i.e. something listens there.
bool connects(quint16 port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopback(port);
    const bool done =
        ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return done;
}

// What a subscriber to usbprint/# has heard so far, "TOPIC PAYLOAD" a line, in order.
struct heard {
    QProcess *sub;
    QList<QByteArray> lines;
    // Holds a partial line until its newline arrives on a later read.
    QByteArray rest;
    // Appends whatever the subscriber has printed and moves each complete line into `lines`. Every
    // counter below re-reads through this.
    const QList<QByteArray> &now() {
        rest += sub->readAllStandardOutput();
        int end;
        while ((end = rest.indexOf('\n')) >= 0) {
            lines << rest.left(end);
            rest.remove(0, end + 1);
        }
        return lines;
    }
    // The states heard that name the job, and the events heard.
    int states(const QByteArray &job) {
        int n = 0;
        for (const QByteArray &line : now()) {
            n +=
                line.startsWith("usbprint/SN42/state ") && line.contains("\"job\":\"" + job + "\"");
        }
        return n;
    }
    int events() {
        int n = 0;
        for (const QByteArray &line : now()) {
            n += line.startsWith("usbprint/SN42/event/");
        }
        return n;
    }
};

} // namespace

class tst_notify : public QObject {
    Q_OBJECT
private slots:
    void appriseMapping_data();
    void appriseMapping();
    void appriseArguments();
    void mqttEvents_data();
    void mqttEvents();
    void mqttDiscovery();
    void mqttStateGap();
    void secretModes_data();
    void secretModes();
    void runs_data();
    void runs();
    void attachesThumbnail();
};

// `said` lists pieces the body must contain, in any order.
void tst_notify::appriseMapping_data() {
    QTest::addColumn<printEvent::kind>("what");
    QTest::addColumn<QString>("tag");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QStringList>("said");
    using kind = printEvent::kind;
    const QString job = QStringLiteral("-cube.gcode");
    const QString printer = QStringLiteral("Printer SN42");
    const QString page = QStringLiteral("http://192.0.2.7:8765/");
    // 3725 s shows as "1 h 02 min": minutes are two digits and the seconds are dropped once an
    // hour is reached.
    QTest::newRow("finished") << kind::finished << "finished"
                              << "Print finished"
                              << "success"
                              << QStringList{job, QStringLiteral("1 h 02 min"),
                                             QStringLiteral("estimated 1 h 00 min"), printer, page};
    QTest::newRow("stopped") << kind::stopped << "stopped"
                             << "Print stopped"
                             << "warning"
                             << QStringList{job, QStringLiteral("1 h 02 min"), printer, page};
    QTest::newRow("failed") << kind::failed << "failed"
                            << "Print failed"
                            << "failure"
                            << QStringList{job, QStringLiteral("lost contact with the printer"),
                                           printer, page};
    QTest::newRow("disconnected") << kind::disconnected << "disconnected"
                                  << "Printer disconnected"
                                  << "failure" << QStringList{job, printer, page};
    QTest::newRow("app-request") << kind::appRequest << "app-request"
                                 << "An app asks for a key"
                                 << "info"
                                 << QStringList{QStringLiteral("Farm"), QStringLiteral("192.0.2.9"),
                                                page};
}

void tst_notify::appriseMapping() {
    QFETCH(printEvent::kind, what);
    QFETCH(QString, tag);
    QFETCH(QString, title);
    QFETCH(QString, type);
    QFETCH(QStringList, said);
    const appriseMessage message = appriseMessage::of(sample(what));
    QCOMPARE(message.tag, tag);
    QCOMPARE(message.title, title);
    QCOMPARE(message.type, type);
    for (const QString &part : said) {
        QVERIFY2(message.body.contains(part), qPrintable(message.body + " lacks " + part));
    }
}

void tst_notify::appriseArguments() {
    const appriseMessage message = appriseMessage::of(sample(printEvent::kind::finished));
    // Ten arguments in a fixed order; an attachment adds "--attach" and its path after them, hence
    // mid(10).
    QCOMPARE(message.arguments(QStringLiteral("/c/notify.yml")),
             (QStringList{"--config", "/c/notify.yml", "--tag", "finished", "-t", "Print finished",
                          "-b", message.body, "-n", "success"}));
    QCOMPARE(message.arguments(QStringLiteral("/c/notify.yml"), QStringLiteral("/t/p.png")).mid(10),
             (QStringList{"--attach", "/t/p.png"}));
    // Unknown times leave the durations out instead of showing -1.
    printEvent bare = sample(printEvent::kind::stopped);
    // -1 marks a time as unknown.
    bare.printSeconds = bare.estimateSeconds = -1;
    QCOMPARE(appriseMessage::of(bare).body.section(QLatin1Char('\n'), 0, 0),
             QStringLiteral("-cube.gcode was stopped."));
    QCOMPARE(appriseMessage::duration(45), QStringLiteral("45 s"));
    // 750 s is 12 × 60 + 30, so "12 min 30 s".
    QCOMPARE(appriseMessage::duration(750), QStringLiteral("12 min 30 s"));
}

void tst_notify::mqttEvents_data() {
    QTest::addColumn<printEvent::kind>("what");
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QStringList>("fields");
    using kind = printEvent::kind;
    // Every job event carries all six keys, including reason when the sample leaves it empty.
    const QStringList jobFields{"event",        "serial",          "job",
                                "printSeconds", "estimateSeconds", "reason"};
    QTest::newRow("finished") << kind::finished << "usbprint/SN_4_2/event/finished" << jobFields;
    QTest::newRow("stopped") << kind::stopped << "usbprint/SN_4_2/event/stopped" << jobFields;
    QTest::newRow("failed") << kind::failed << "usbprint/SN_4_2/event/failed" << jobFields;
    QTest::newRow("disconnected") << kind::disconnected << "usbprint/SN_4_2/event/disconnected"
                                  << jobFields;
    QTest::newRow("app-request") << kind::appRequest << "usbprint/SN_4_2/event/app-request"
                                 << QStringList{"event", "serial", "app", "address"};
}

void tst_notify::mqttEvents() {
    QFETCH(printEvent::kind, what);
    QFETCH(QString, topic);
    QFETCH(QStringList, fields);
    // A serial number never makes a wildcard or a level of its own.
    const mqttTopics topics(QStringLiteral("SN/4+2"), QStringLiteral("homeassistant"), QString(),
                            QStringLiteral("1.0"));
    QCOMPARE(topics.event(what), topic);
    const printEvent event = sample(what);
    const QJsonObject body = QJsonDocument::fromJson(mqttTopics::eventPayload(event)).object();
    QStringList keys = body.keys();
    keys.sort();
    fields.sort();
    QCOMPARE(keys, fields);
    QCOMPARE(body.value("event").toString(), printEvent::nameOf(what));
    QCOMPARE(body.value("serial").toString(), event.serial);
    if (what == printEvent::kind::failed) {
        QCOMPARE(body.value("reason").toString(), event.reason);
    }
    if (fields.contains("printSeconds")) {
        QCOMPARE(body.value("printSeconds").toInt(), 3725);
        QCOMPARE(body.value("job").toString(), event.job);
    }
}

void tst_notify::mqttDiscovery() {
    const mqttTopics topics(QStringLiteral("SN42"), QStringLiteral("ha"),
                            QStringLiteral("http://192.0.2.7:8765/"), QStringLiteral("1.0"));
    QHash<QString, QJsonObject> configs;
    for (const mqttTopics::message &config : topics.discovery()) {
        QJsonParseError error{};
        const QJsonObject body = QJsonDocument::fromJson(config.payload, &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QVERIFY2(config.topic.startsWith("ha/") && config.topic.endsWith("/config"),
                 qPrintable(config.topic));
        QCOMPARE(body.value("availability_topic").toString(),
                 QStringLiteral("usbprint/SN42/status"));
        const QJsonObject device = body.value("device").toObject();
        QCOMPARE(device.value("identifiers").toArray(), QJsonArray{"usbprint_SN42"});
        QCOMPARE(device.value("configuration_url").toString(),
                 QStringLiteral("http://192.0.2.7:8765/"));
        // A topic such as "ha/sensor/…/state/config" is keyed as "sensor/state" from its second
        // and fourth levels.
        configs.insert(config.topic.section('/', 1, 1) + '/' + config.topic.section('/', 3, 3),
                       body);
    }
    const QStringList expected{"sensor/state",
                               "sensor/job",
                               "sensor/time_left",
                               "sensor/ends_at",
                               "sensor/upload",
                               "binary_sensor/printing",
                               "device_automation/finished",
                               "device_automation/stopped",
                               "device_automation/failed"};
    // Exactly nine configs; duplicates under one key would shrink the map and fail this check.
    QCOMPARE(configs.size(), expected.size());
    QSet<QString> ids;
    for (const QString &key : expected) {
        QVERIFY2(configs.contains(key), qPrintable(key));
        const QJsonObject body = configs.value(key);
        if (key.startsWith("device_automation")) {
            // Triggers point at the matching event topic, and their subtype is the event's name.
            QCOMPARE(body.value("topic").toString(), "usbprint/SN42/event/" + key.section('/', 1));
            QCOMPARE(body.value("subtype").toString(), key.section('/', 1));
            continue;
        }
        QCOMPARE(body.value("state_topic").toString(), QStringLiteral("usbprint/SN42/state"));
        ids.insert(body.value("unique_id").toString());
    }
    // The six entity configs each have a distinct unique_id.
    QCOMPARE(ids.size(), 6);
    QCOMPARE(configs["sensor/state"].value("device_class").toString(), QStringLiteral("enum"));
    QCOMPARE(configs["sensor/time_left"].value("device_class").toString(),
             QStringLiteral("duration"));
    QCOMPARE(configs["sensor/time_left"].value("unit_of_measurement").toString(),
             QStringLiteral("s"));
    QCOMPARE(configs["sensor/ends_at"].value("device_class").toString(),
             QStringLiteral("timestamp"));
    QCOMPARE(configs["sensor/upload"].value("unit_of_measurement").toString(), QStringLiteral("%"));
    // Without a page beyond loopback, Home Assistant is given no address.
    const mqttTopics local(QStringLiteral("SN42"), QStringLiteral("ha"), QString(),
                           QStringLiteral("1.0"));
    const QJsonObject device = QJsonDocument::fromJson(local.discovery().front().payload)
                                   .object()
                                   .value("device")
                                   .toObject();
    QVERIFY(!device.contains("configuration_url"));
}

// The state goes to the broker on every change, at most once a second on the publisher's clock:
// a change within the second waits for its end, and only the latest of those is sent. An event,
// published at once, marks how far the broker has heard.
void tst_notify::mqttStateGap() {
    const QString broker = QStandardPaths::findExecutable(QStringLiteral("mosquitto"));
    const QString subscriber = QStandardPaths::findExecutable(QStringLiteral("mosquitto_sub"));
    // Without the mosquitto binaries the test fails instead of being skipped.
    QVERIFY2(!broker.isEmpty() && !subscriber.isEmpty(), "needs mosquitto and mosquitto_sub");
    const quint16 port = freePort();
    QVERIFY(port != 0);
    QTemporaryDir dir;
    QFile conf(dir.filePath(QStringLiteral("mosquitto.conf")));
    QVERIFY(conf.open(QIODevice::WriteOnly));
    // The broker listens on loopback only, accepts anonymous clients and keeps nothing between
    // runs.
    conf.write(QStringLiteral("listener %1 127.0.0.1\nallow_anonymous true\npersistence false\n")
                   .arg(port)
                   .toUtf8());
    conf.close();
    QProcess server;
    server.start(broker, {QStringLiteral("-c"), conf.fileName()});
    // Polls until the broker accepts connections.
    QTRY_VERIFY_WITH_TIMEOUT(connects(port), 30000);
    QProcess sub;
    // "-F %t %p" prints each message as topic, space, payload, the line format `heard` splits.
    sub.start(subscriber,
              {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
               QString::number(port), QStringLiteral("-t"), QStringLiteral("usbprint/#"),
               QStringLiteral("-F"), QStringLiteral("%t %p")});
    QVERIFY(sub.waitForStarted(30000));
    heard ear{&sub, {}, {}};

    // The publisher's clock is `hands`, moved only by advance(). The one-second gap is therefore
    // measured on it, not on real time.
    manualClock hands;
    mqttPublisher::settings how;
    how.broker = QUrl(QStringLiteral("mqtt://127.0.0.1:%1").arg(port));
    how.version = QStringLiteral("1.0");
    mqttPublisher publisher(how, hands.clock());
    QString error;
    QVERIFY2(publisher.prepare(error), qPrintable(error));
    printerStatus printer;
    printer.serial = QStringLiteral("SN42");
    jobStatus job;
    // Names the job and reports the state; the printer and job objects are shared across calls.
    const auto note = [&](const char *name) {
        job.name = QString::fromLatin1(name);
        publisher.noteState(printer, job);
    };
    int marks = 0;
    // Publishes an event at once and waits until the subscriber has heard `marks` events in all.
    const auto mark = [&] {
        publisher.tell(sample(printEvent::kind::finished));
        ++marks;
        QTRY_COMPARE_WITH_TIMEOUT(ear.events(), marks, 30000);
    };

    note("a.gcode");
    // The first state goes out without waiting.
    QTRY_VERIFY_WITH_TIMEOUT(ear.states("a.gcode") > 0, 30000);
    // Within the second: held, however long the machine takes. A real second and more goes by
    // too, so that a timer that went by the machine's clock alone would have sent it by now.
    QElapsedTimer machine;
    machine.start();
    note("b.gcode");
    mark();
    // 999 ms on the publisher's clock: still inside the second that began with a.gcode.
    hands.advance(999);
    note("c.gcode");
    QTRY_VERIFY_WITH_TIMEOUT(machine.elapsed() > 1500, 30000);
    mark();
    QCOMPARE(ear.states("b.gcode") + ear.states("c.gcode"), 0);
    // The second is over: the latest alone goes.
    hands.advance(1);
    // One more millisecond completes the second; c.gcode goes, and b.gcode, replaced within it,
    // never does.
    QTRY_COMPARE_WITH_TIMEOUT(ear.states("c.gcode"), 1, 30000);
    // A change after a quiet second goes at once, before the event that follows it.
    hands.advance(1000);
    note("d.gcode");
    mark();
    QCOMPARE(ear.states("d.gcode"), 1);
    // The same state again is no change.
    hands.advance(5000);
    note("d.gcode");
    mark();
    QCOMPARE(ear.states("d.gcode"), 1);
    QCOMPARE(ear.states("b.gcode"), 0);

    sub.kill();
    sub.waitForFinished(30000);
    server.kill();
    server.waitForFinished(30000);
}

void tst_notify::secretModes_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("usable");
    // Owner read-write and owner read-only are accepted; any group or other bit is refused.
    QTest::newRow("600") << 0600 << true;
    QTest::newRow("400") << 0400 << true;
    QTest::newRow("640") << 0640 << false;
    QTest::newRow("604") << 0604 << false;
    QTest::newRow("620") << 0620 << false;
}

void tst_notify::secretModes() {
    QFETCH(int, mode);
    QFETCH(bool, usable);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("notify.yml"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    // chmod sets the exact mode bits listed in the row.
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0);
    QString error;
    QCOMPARE(secretFile::check(path, QStringLiteral("the Apprise configuration"), error), usable);
    if (!usable) {
        // A refusal names the file and tells how to fix its mode.
        QVERIFY2(error.contains(path) && error.contains("chmod 600"), qPrintable(error));
    }
    // A file that does not exist is refused as well.
    QVERIFY(!secretFile::check(dir.filePath(QStringLiteral("none.yml")), QString(), error));
}

void tst_notify::runs_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("deadline");
    QTest::addColumn<QString>("trouble"); // empty: none
    // Whether the stand-in surely wrote down its arguments: one killed at its deadline may not
    // have come so far on a busy machine.
    QTest::addColumn<bool>("ranItsCourse");
    QTest::newRow("delivered") << QByteArray("exit 0") << 60000 << QString() << true;
    QTest::newRow("unreachable") << QByteArray("echo 'json://secret@host' >&2; exit 1") << 60000
                                 << QStringLiteral("apprise ended with status 1") << true;
    // The deadline is the test's: a run that outlives it is killed.
    QTest::newRow("hangs") << QByteArray("exec sleep 600") << 300
                           << QStringLiteral("did not finish within 0.3 s") << false;
    // An empty body means no script is written, so the program path names no file.
    QTest::newRow("missing") << QByteArray() << 60000 << QStringLiteral("cannot run") << false;
}

void tst_notify::runs() {
    QFETCH(QByteArray, body);
    QFETCH(int, deadline);
    QFETCH(QString, trouble);
    QFETCH(bool, ranItsCourse);
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("notify.yml"));
    const QString program =
        body.isEmpty() ? dir.filePath(QStringLiteral("no-apprise")) : standIn(dir, body);
    appriseNotifier notifier(config, deadline, program);
    QSignalSpy troubles(&notifier, &appriseNotifier::trouble);
    QSignalSpy idle(&notifier, &appriseNotifier::idle);
    notifier.tell(sample(printEvent::kind::failed));
    // `idle` fires once no run is left, whatever the outcome.
    QVERIFY(idle.wait(60000));
    QCOMPARE(notifier.running(), 0);
    // Either exactly one trouble signal, or none when the row expects none.
    QCOMPARE(troubles.size(), trouble.isEmpty() ? 0 : 1);
    if (!trouble.isEmpty()) {
        const QString line = troubles.front().front().toString();
        // The line must also name the event, "failed", alongside the expected trouble.
        QVERIFY2(line.contains(trouble) && line.contains("failed"), qPrintable(line));
        QVERIFY2(!line.contains("secret"), qPrintable(line));
    }
    if (ranItsCourse) {
        const QStringList seen = argumentsSeen(program);
        QCOMPARE(seen.mid(0, 4), (QStringList{"--config", config, "--tag", "failed"}));
    }
    // Once: nothing runs it again.
    QVERIFY(!idle.wait(500));
}

void tst_notify::attachesThumbnail() {
    QTemporaryDir dir;
    const QString copy = dir.filePath(QStringLiteral("seen.png"));
    qputenv("ATTACH_COPY", QFile::encodeName(copy));
    const QString program = standIn(dir, "exit 0");
    appriseNotifier notifier(dir.filePath(QStringLiteral("notify.yml")), 60000, program);
    QSignalSpy idle(&notifier, &appriseNotifier::idle);
    printEvent event = sample(printEvent::kind::finished);
    event.jobFile = QFINDTESTDATA("data/thumbnail/prusa-2.5-mk3s-head.gcode");
    notifier.tell(event);
    QVERIFY(idle.wait(60000));
    qunsetenv("ATTACH_COPY");
    QFile seen(copy);
    QVERIFY(seen.open(QIODevice::ReadOnly));
    // The attachment holds exactly the thumbnail's image bytes as read from the job file.
    QCOMPARE(seen.readAll(), readPrintThumbnail(event.jobFile).image);
    // The picture lives as long as the run, no longer.
    const QStringList args = argumentsSeen(program);
    QVERIFY(args.contains("--attach"));
    // The path given after --attach, which should be gone soon after the run ends.
    const QString attached = args.at(args.indexOf("--attach") + 1);
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(attached), 30000);
}

QTEST_GUILESS_MAIN(tst_notify)
#include "tst_notify.moc"
