// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/jobHost.h"

#include "job/problemText.h"
#include "link/printerList.h"
#include "link/printerLock.h"
#include "link/printerWatcher.h"

// An empty printer choice becomes "0", so the printer at index 0 is looked for.
jobHost::jobHost(const QString &printer, const printerWatcher &watcher, QObject *parent)
    : QObject(parent), choice(printer.isEmpty() ? QStringLiteral("0") : printer), watcher(watcher) {
}

jobHost::~jobHost() = default;

// Resolves the choice against the watcher's current list on each call. An index below zero means
// no printer matched.
jobHost::found jobHost::findPrinter() {
    found result;
    const QVector<printerList::printer> printers = watcher.printers();
    result.index = printerList::find(printers, choice);
    if (result.index < 0) {
        return result;
    }
    for (const printerList::printer &p : printers) {
        if (p.index == result.index) {
            result.serial = p.serial;
            result.port = QStringLiteral("bus %1 device %2").arg(p.bus, p.device);
            result.holder = printerLock::heldBy(p.bus, p.device);
        }
    }
    return result;
}

// The host keeps its own phase, set by start, the sent signal, noteState and ended. Any phase but
// idle is answered from the job's record without asking the watcher.
jobHost::printerStatus jobHost::status() {
    printerStatus s;
    if (now != phase::idle) {
        // The job's own printer, as the worker recorded it: the watcher leaves the bus alone.
        s.attached = s.operational = true;
        s.port = running ? running->printerName() : QString();
        s.serial = current.serial;
        s.printing = now != phase::paused;
        s.paused = now == phase::paused;
        // Any phase other than sending and printing shows as Paused.
        s.text = now == phase::sending    ? QStringLiteral("Sending file to SD")
                 : now == phase::printing ? QStringLiteral("Printing")
                                          : QStringLiteral("Paused");
        return s;
    }
    // When idle, the printer is looked up fresh. lastError lasts from the last job until the next
    // start clears it.
    const found printer = findPrinter();
    s.port = printer.port;
    s.serial = printer.serial;
    s.holder = printer.holder;
    if (printer.index < 0) {
        s.text = QStringLiteral("Offline");
        s.error = !lastError.isEmpty();
        s.errorText = lastError;
        return s;
    }
    s.attached = s.operational = true;
    if (!printer.holder.isEmpty()) {
        s.text = QStringLiteral("Printer in use by %1").arg(printer.holder);
        return s;
    }
    if (!lastError.isEmpty()) {
        s.text = QStringLiteral("Error");
        s.error = true;
        s.errorText = lastError;
        s.ready = true;
        return s;
    }
    s.text = QStringLiteral("Operational");
    s.ready = true;
    return s;
}

// Returns a copy of the record. While the print clock runs, printSeconds is refreshed: 90500 ms
// elapsed gives 90.
jobHost::jobStatus jobHost::job() const {
    jobStatus now = current;
    if (printClock.isValid()) {
        now.printSeconds = printClock.elapsed() / 1000;
    }
    return now;
}

// True only in the sending phase, and only for the current job's name.
bool jobHost::isSending(const QString &name) const {
    return now == phase::sending && current.name == name;
}

bool jobHost::start(const QString &name, const QString &path, qint64 size, QString &why) {
    if (shuttingDown) {
        why = QStringLiteral("the server is stopping");
        return false;
    }
    if (now == phase::sending) {
        why = QStringLiteral("%1 is being sent to the printer").arg(current.name);
        return false;
    }
    if (now != phase::idle) {
        why = QStringLiteral("the printer is printing %1").arg(current.name);
        return false;
    }
    const found printer = findPrinter();
    if (printer.index < 0) {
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
    // Every signal is connected before job.start, because start can end the job through a job
    // check refusal before it returns.
    running = std::make_unique<printJob>();
    printJob &job = *running;
    connect(&job, &printJob::progress, this, [this](qint64 sent, qint64 total) {
        current.sent = sent;
        // The percentage comes from bytes: 512 of 2048 gives 25. A total of 0 gives 0 rather than
        // dividing by zero.
        feedback.uploadProgress(total > 0 ? int(sent * 100 / total) : 0);
    });
    // The file is whole on the printer here. The upload feedback closes, the phase turns to
    // printing, and the print clock starts, so printSeconds counts from this point.
    connect(&job, &printJob::sent, this, [this](qint64 total) {
        current.sent = total;
        uploading = false;
        feedback.uploadEnded();
        now = phase::printing;
        printClock.start();
    });
    connect(&job, &printJob::stateReported, this, &jobHost::noteState);
    connect(&job, &printJob::problemFound, this,
            [this, index = printer.index](const sendDataThread::problemReport &report) {
                lastError = problemText(report, index, running->printerName());
            });
    connect(&job, &printJob::refused, this,
            [this](jobCheck check, const QString &file) { lastError = jobCheckText(check, file); });
    connect(&job, &printJob::ended, this, &jobHost::ended);

    // Each job gets a fresh record and a cleared error. The serial is the one found at start.
    current = jobStatus();
    current.name = name;
    current.size = size;
    current.date = QDateTime::currentDateTime();
    current.serial = printer.serial;
    lastError.clear();
    now = phase::sending;
    feedback.jobBegan();
    // As the window does: from the start until the upload has ended, whole or not.
    uploading = true;
    feedback.uploadBegan();
    printJob::request what;
    what.path = path;
    what.nameHint = name;
    what.printerIndex = printer.index;
    what.printerSerial = printer.serial;
    what.knownSerials = watcher.serials();
    job.start(what);
    if (job.hasEnded()) {
        // Refused by the job check before the printer heard of it: ended has told PrintFailed.
        why = lastError;
        return false;
    }
    // The estimate is read only after a start that did not end the job.
    current.estimateSeconds = job.estimate();
    emit turned(QStringLiteral("PrintStarted"), jobPayload());
    return true;
}

void jobHost::noteStored(const QString &name) {
    emit turned(QStringLiteral("Upload"), {{QStringLiteral("name"), name},
                                           {QStringLiteral("path"), name},
                                           {QStringLiteral("target"), QStringLiteral("local")}});
}

QJsonObject jobHost::jobPayload() const {
    return {{QStringLiteral("name"), current.name},
            {QStringLiteral("path"), current.name},
            {QStringLiteral("origin"), QStringLiteral("local")},
            {QStringLiteral("size"), double(current.size)}};
}

bool jobHost::cancel(QString &why) {
    if (now == phase::sending && running) {
        running->stop();
        return true;
    }
    why = now == phase::idle ? QStringLiteral("No job is being sent to the printer")
                             : QStringLiteral("The printer is printing: stop the print with the "
                                              "printer's own controls");
    return false;
}

// With no job, or one already ended, stopped is emitted at once. Otherwise ended emits it once the
// job stops.
void jobHost::shutdown() {
    shuttingDown = true;
    if (!running || running->hasEnded()) {
        emit stopped();
        return;
    }
    running->stop();
}

// Paused and printing switch the phase. Finished and stopped only raise a bubble, and the phase
// changes in ended. Any other kind is ignored.
void jobHost::noteState(const printerState &state) {
    using kind = printerState::kind;
    if (state.what() == kind::paused) {
        now = phase::paused;
        feedback.printerReported(state.what(), QStringLiteral("Print paused"),
                                 QStringLiteral("%1 is paused at the printer").arg(current.name));
    } else if (state.what() == kind::printing) {
        now = phase::printing;
    } else if (state.what() == kind::finished) {
        feedback.printerReported(state.what(), QStringLiteral("Print finished"),
                                 QStringLiteral("%1 has finished printing").arg(current.name));
    } else if (state.what() == kind::stopped) {
        feedback.printerReported(state.what(), QStringLiteral("Print stopped"),
                                 QStringLiteral("%1 was stopped at the printer").arg(current.name));
    }
}

void jobHost::ended(jobOutcome outcome) {
    // A job that ends mid-upload still closes the upload feedback that start opened.
    if (uploading) {
        uploading = false;
        feedback.uploadEnded();
    }
    // printSeconds is frozen at the end, so job() keeps the final time once the clock is invalid.
    if (printClock.isValid()) {
        current.printSeconds = printClock.elapsed() / 1000;
    }
    printClock.invalidate();
    QJsonObject payload = jobPayload();
    payload.insert(QStringLiteral("time"), double(qMax<qint64>(current.printSeconds, 0)));
    // Finished, sent and answered count as done. The two stops are reported as cancelled, and
    // every other outcome as a failure.
    switch (outcome) {
    case jobOutcome::finished:
    case jobOutcome::sent:
    case jobOutcome::answered:
        lastError.clear();
        current.end = ending::finished;
        emit turned(QStringLiteral("PrintDone"), payload);
        break;
    case jobOutcome::stoppedAtPrinter:
    case jobOutcome::stoppedByUser:
        lastError.clear();
        current.end = ending::stopped;
        payload.insert(QStringLiteral("reason"), QStringLiteral("cancelled"));
        emit turned(QStringLiteral("PrintFailed"), payload);
        break;
    default:
        // A failure with no reported problem still gets a text, so the payload and the status
        // always carry a reason.
        if (lastError.isEmpty()) {
            lastError = QStringLiteral("the job ended without an answer from the printer");
        }
        current.end = ending::failed;
        feedback.jobFailed(outcome, QStringLiteral("Printing failed"), lastError);
        payload.insert(QStringLiteral("reason"), QStringLiteral("error"));
        payload.insert(QStringLiteral("error"), lastError);
        emit turned(QStringLiteral("PrintFailed"), payload);
        if (outcome == jobOutcome::contactLost || outcome == jobOutcome::noPrinter ||
            outcome == jobOutcome::uploadBroken) {
            emit turned(QStringLiteral("Disconnected"), jobPayload());
        }
        break;
    }
    // The phase goes back to idle before stopped is emitted, so status reads idle from here on.
    now = phase::idle;
    // The job object goes once its own signal has returned.
    running.release()->deleteLater();
    if (shuttingDown) {
        emit stopped();
    }
}
