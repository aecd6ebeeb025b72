// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/host/jobHost.h"

#include "job/problemText.h"
#include "link/printerList.h"
#include "link/printerLock.h"
#include "link/printerWatcher.h"
#include "posix/stopSignals.h"

// An empty printer choice becomes "0", so findPrinter looks for index 0. Any other choice is kept
// as given, and printerList::find decides whether it is an index or a serial.
jobHost::jobHost(const QString &printer, const printerWatcher &watcher, steadyClock clock,
                 QObject *parent)
    : QObject(parent), choice(printer.isEmpty() ? QStringLiteral("0") : printer), watcher(watcher),
      clock(std::move(clock)) {}

jobHost::~jobHost() = default;

// Asks the watcher for its current list on every call, so a printer that was plugged in or pulled
// out shows at the next status or start. An index below zero means no match, and the other fields
// are then left empty.
jobHost::found jobHost::findPrinter() {
    found result;
    const QVector<printerList::printer> printers = watcher.printers();
    result.index = printerList::find(printers, choice);
    if (result.index < 0) {
        return result;
    }
    // Copies the serial, the port text (bus 1, device 4 gives "bus 1 device 4") and the lock
    // holder from the entry with the matched index. Status and start read an empty holder as a
    // free printer.
    for (const printerList::printer &p : printers) {
        if (p.index == result.index) {
            result.serial = p.serial;
            result.port = QStringLiteral("bus %1 device %2").arg(p.bus, p.device);
            result.holder = printerLock::heldBy(p.bus, p.device);
        }
    }
    return result;
}

// A failure is reported only when the session has ended, has a decided outcome and isFailure
// counts that outcome as one. No session, a running job, and a finished or stopped job all give an
// empty string, which callers read as no error.
QString jobHost::failureText() const {
    const bool failed =
        session && session->hasEnded() && session->decided() && isFailure(*session->decided());
    return failed ? ::failureText(*session) : QString();
}

// While a session is live, the answer comes from the session alone and the watcher is never asked.
// Before any session, or after one has ended, the printer is looked up and the last job's failure
// is folded in.
jobHost::printerStatus jobHost::status() {
    printerStatus s;
    if (session && !session->hasEnded()) {
        using phase = jobSession::phase;
        const phase now = session->now();
        // Checking, announcing and uploading all count as sending the file. Every other live phase
        // shows as printing unless it is paused.
        const bool sending =
            now == phase::checking || now == phase::announcing || now == phase::uploading;
        // The job's own printer, as the worker recorded it: the watcher leaves the bus alone.
        s.attached = s.operational = true;
        s.port = session->printerName();
        s.serial = session->printerSerial();
        s.sending = sending;
        s.paused = now == phase::paused;
        // Printing and paused exclude each other here, so a paused job reports printing as false.
        s.printing = !s.paused;
        s.text = sending    ? QStringLiteral("Sending file to SD")
                 : s.paused ? QStringLiteral("Paused")
                            : QStringLiteral("Printing");
        return s;
    }
    const QString lastError = failureText();
    const found printer = findPrinter();
    s.port = printer.port;
    s.serial = printer.serial;
    s.holder = printer.holder;
    // The checks run in order: no printer gives Offline, a lock holder gives in use, a failure
    // gives Error, and otherwise the printer is Operational. Offline still carries the last job's
    // failure, so a job that lost its printer keeps its reason.
    if (printer.index < 0) {
        s.text = QStringLiteral("Offline");
        s.error = !lastError.isEmpty();
        s.errorText = lastError;
        return s;
    }
    s.attached = s.operational = true;
    // A lock held by another holder outranks a past failure. Ready stays false in that case.
    if (!printer.holder.isEmpty()) {
        s.text = QStringLiteral("Printer in use by %1").arg(printer.holder);
        return s;
    }
    if (!lastError.isEmpty()) {
        s.text = QStringLiteral("Error");
        s.error = true;
        s.errorText = lastError;
        // A failed job leaves the printer ready. Start refuses a new job only on its own checks,
        // not on this error.
        s.ready = true;
        return s;
    }
    s.text = QStringLiteral("Operational");
    s.ready = true;
    return s;
}

// With no session, the answer is a default jobStatus. After a session has ended, its figures go on
// being reported until start replaces it.
jobHost::jobStatus jobHost::job() const {
    jobStatus now;
    if (!session) {
        return now;
    }
    now.name = jobName;
    now.size = jobSize;
    now.date = jobDate;
    now.sent = session->bytesSent();
    const qint64 printMs = session->printMs();
    // printMs is in milliseconds, and a negative value is mapped to -1. For example, 61500 ms
    // gives 61 seconds.
    now.printSeconds = printMs >= 0 ? printMs / 1000 : -1;
    now.estimateSeconds = session->estimate();
    using phase = jobSession::phase;
    const phase at = session->now();
    const bool printing = at == phase::sent || at == phase::printing || at == phase::paused;
    // The printer never says how far it is: the time left is the slicer's estimate less the
    // time since the job arrived.
    const jobSession::timeLeft left = jobSession::leftOf(now.estimateSeconds, printMs);
    // The time left is given only in a printing phase and only when leftOf knows it; otherwise it
    // is -1.
    now.secondsLeft = printing && left.known ? left.seconds() : -1;
    now.pastEstimate = printing && left.known && left.past;
    // The upload pace is filled in only while announcing or uploading. In other phases those
    // fields keep the jobStatus defaults.
    if (at == phase::announcing || at == phase::uploading) {
        const jobSession::pace pace = session->uploadPace();
        now.bytesPerSecond = pace.bytesPerSecond;
        now.uploadSecondsLeft = pace.secondsLeft;
    }
    now.serial = session->printerSerial();
    // The ending is set only once the session has ended with a decided outcome, mapped through
    // endingOf.
    if (session->hasEnded() && session->decided()) {
        now.end = endingOf(*session->decided());
    }
    return now;
}

bool jobHost::isSending(const QString &name) const {
    using phase = jobSession::phase;
    // No session counts as ended, so the result is then false.
    const phase at = session ? session->now() : phase::ended;
    return (at == phase::checking || at == phase::announcing || at == phase::uploading) &&
           jobName == name;
}

// The refusals are checked in order: a stopping server, an upload under way, a live print, no
// printer, then a held lock. Each one sets why and leaves the current session untouched.
bool jobHost::start(const QString &name, const QString &path, qint64 size, QString &why) {
    if (shuttingDown) {
        why = QStringLiteral("the server is stopping");
        return false;
    }
    // This compares against the current job's own name, so it is true whenever any upload phase is
    // on.
    if (isSending(jobName)) {
        why = QStringLiteral("%1 is being sent to the printer").arg(jobName);
        return false;
    }
    if (session && !session->hasEnded()) {
        why = QStringLiteral("the printer is printing %1").arg(jobName);
        return false;
    }
    const found printer = findPrinter();
    if (printer.index < 0) {
        // The reason names the choice as an index or a serial. For example, the choice "2", which
        // is not a serial, gives "Printer is not operational: no printer at index 2".
        why = !printerList::isSerial(choice)
                  ? QStringLiteral("no printer at index %1").arg(choice)
                  : QStringLiteral("no printer with serial %1").arg(choice);
        why = QStringLiteral("Printer is not operational: %1").arg(why);
        return false;
    }
    if (!printer.holder.isEmpty()) {
        why = QStringLiteral("the printer is in use by %1").arg(printer.holder);
        return false;
    }
    if (session) {
        // The last job goes once the call that brought this one has returned.
        session.release()->deleteLater();
    }
    // The new session takes the place of the old one before anything is connected, so feedback,
    // told and ended hear only this job.
    session = std::make_unique<jobSession>();
    jobSession &job = *session;
    // The name is copied into the lambda, so its bubbles keep naming this job.
    const QString said = name;
    // Paused and finished have their own bubbles. Any other state reported is shown as a stop at
    // the printer.
    feedback.follow(job, {[said](printerState::kind state) -> jobFeedback::bubble {
                              using kind = printerState::kind;
                              if (state == kind::paused) {
                                  return {QStringLiteral("Print paused"),
                                          QStringLiteral("%1 is paused at the printer").arg(said)};
                              }
                              if (state == kind::finished) {
                                  return {QStringLiteral("Print finished"),
                                          QStringLiteral("%1 has finished printing").arg(said)};
                              }
                              return {QStringLiteral("Print stopped"),
                                      QStringLiteral("%1 was stopped at the printer").arg(said)};
                          },
                          [this](jobOutcome) -> jobFeedback::bubble {
                              // The outcome is not read here. The text comes from ::failureText of
                              // the session current when the bubble is asked for.
                              return {QStringLiteral("Printing failed"), ::failureText(*session)};
                          }});
    // The user is told before the host's end, which may end the program.
    told.follow(job, name);
    connect(&job, &jobSession::ended, this, &jobHost::ended);

    // The name, size and date are set before job.start, so a refusal inside start already reports
    // this job in the PrintFailed payload built by ended.
    jobName = name;
    jobSize = size;
    jobDate = QDateTime::currentDateTime();
    jobSession::request what;
    what.path = path;
    what.nameHint = name;
    what.printerIndex = printer.index;
    what.printerSerial = printer.serial;
    what.knownSerials = watcher.serials();
    // The worker is started through stopSignals::startShielded, and the job's timings read the
    // clock given to the host.
    what.startWorker = stopSignals::startShielded;
    what.clock = clock;
    job.start(what);
    // A session that has already ended when start returns never reached the printer. Why then
    // takes its failure text, and PrintStarted is never emitted.
    if (job.hasEnded()) {
        // Refused by the job check before the printer heard of it: ended has told PrintFailed.
        why = failureText();
        return false;
    }
    emit turned(QStringLiteral("PrintStarted"), jobPayload());
    return true;
}

void jobHost::noteStored(const QString &name) {
    emit turned(QStringLiteral("Upload"), {{QStringLiteral("name"), name},
                                           {QStringLiteral("path"), name},
                                           {QStringLiteral("target"), QStringLiteral("local")}});
}

// Name and path both carry the library's job name. The size is sent as a JSON number.
QJsonObject jobHost::jobPayload() const {
    return {{QStringLiteral("name"), jobName},
            {QStringLiteral("path"), jobName},
            {QStringLiteral("origin"), QStringLiteral("local")},
            {QStringLiteral("size"), double(jobSize)}};
}

// Only an upload can be cancelled. Once the file is on the printer, why says to stop the print
// with the printer's own controls.
bool jobHost::cancel(QString &why) {
    if (isSending(jobName)) {
        session->stop();
        return true;
    }
    why = !session || session->hasEnded()
              ? QStringLiteral("No job is being sent to the printer")
              : QStringLiteral("The printer is printing: stop the print with the printer's own "
                               "controls");
    return false;
}

// shuttingDown is set first, so start refuses from here on. With no live session, stopped is
// emitted at once; otherwise it comes from ended once the session stops.
void jobHost::shutdown() {
    shuttingDown = true;
    if (!session || session->hasEnded()) {
        emit stopped();
        return;
    }
    session->stop();
}

// Failures are sorted out first. Both kinds of stop then map to stopped, and every other outcome
// counts as finished.
jobHost::ending jobHost::endingOf(jobOutcome outcome) {
    if (isFailure(outcome)) {
        return ending::failed;
    }
    return outcome == jobOutcome::stoppedAtPrinter || outcome == jobOutcome::stoppedByUser
               ? ending::stopped
               : ending::finished;
}

void jobHost::ended(jobOutcome outcome) {
    QJsonObject payload = jobPayload();
    // A job that never printed has a negative printMs, so the clamp makes it report a time of 0.
    payload.insert(QStringLiteral("time"), double(qMax<qint64>(session->printMs() / 1000, 0)));
    if (!isFailure(outcome)) {
        const bool stopped = endingOf(outcome) == ending::stopped;
        // A stop is reported as PrintFailed with the reason "cancelled", never as PrintDone.
        if (stopped) {
            payload.insert(QStringLiteral("reason"), QStringLiteral("cancelled"));
        }
        emit turned(stopped ? QStringLiteral("PrintFailed") : QStringLiteral("PrintDone"), payload);
    } else {
        payload.insert(QStringLiteral("reason"), QStringLiteral("error"));
        payload.insert(QStringLiteral("error"), failureText());
        emit turned(QStringLiteral("PrintFailed"), payload);
        // Outcomes that mean the printer was lost add Disconnected after PrintFailed.
        if (outcome == jobOutcome::contactLost || outcome == jobOutcome::noPrinter ||
            outcome == jobOutcome::uploadBroken) {
            emit turned(QStringLiteral("Disconnected"), jobPayload());
        }
    }
    // During shutdown, stopped is emitted after the job's own events have gone out.
    if (shuttingDown) {
        emit stopped();
    }
}
