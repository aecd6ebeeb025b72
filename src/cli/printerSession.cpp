// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/printerSession.h"

#include "cli/exitCode.h"
#include "cli/jobName.h"
#include "cli/terminalReporter.h"
#include "job/problemText.h"
#include "link/printerList.h"
#include "link/printerWatcher.h"
#include "posix/stopSignals.h"

#include <QIODevice>

#include <csignal>

namespace {

// Other numbers are named by number: 10 gives "signal 10".
QString signalName(int signalNumber) {
    switch (signalNumber) {
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGHUP:
        return QStringLiteral("SIGHUP");
    }
    return QStringLiteral("signal %1").arg(signalNumber);
}

} // namespace

printerSession::printerSession(const commandLine &options, terminalReporter &reporter,
                               QIODevice &results, QObject *parent)
    : QObject(parent), options(options), reporter(reporter), results(results) {
    // Before the end is heard here: it ends the program.
    told.follow(job);
    connect(&job, &jobSession::refused, this, [this](jobCheck check, const QString &path) {
        this->reporter.message(jobCheckText(check, path));
    });
    connect(&job, &jobSession::problemFound, this,
            [this](const sendDataThread::problemReport &report) {
                // The index and name are read from the job when the report arrives, so they match
                // the printer actually chosen.
                this->reporter.message(problemText(report, job.printerIndex(), job.printerName()));
            });
    connect(&job, &jobSession::announced, this, [this](const QString &name, qint64 size) {
        this->reporter.jobAnnounced(name, size, job.printerName());
    });
    // The times are the session's clocks: the upload's from its start, the print's from the
    // job's arrival.
    connect(&job, &jobSession::uploadStarted, this, [this] { this->reporter.uploadStarted(0); });
    // The first argument is ignored. The elapsed time comes from the job's upload clock, not from
    // the reporter.
    connect(&job, &jobSession::progress, this, [this](int, qint64 sent, qint64 size) {
        this->reporter.progress(sent, size, job.uploadMs());
    });
    connect(&job, &jobSession::sent, this,
            [this](qint64 size) { this->reporter.jobSent(size, job.uploadMs()); });
    connect(&job, &jobSession::stateReported, this, &printerSession::showState);
    // end turns each ended signal into exactly one finished emission.
    connect(&job, &jobSession::ended, this, &printerSession::end);
}

void printerSession::start() {
    jobSession::request what;
    what.printerIndex = options.printerIndex;
    if (!options.printerSerial.isEmpty()) {
        // The same list and rule as --list and the print host; the worker finds the printer
        // again by its serial number, should the indices change before it opens it.
        printerWatcher watcher;
        watcher.start();
        // A negative index means no printer found has that serial number.
        what.printerIndex = printerList::find(watcher.printers(), options.printerSerial);
        what.printerSerial = options.printerSerial;
        what.knownSerials = watcher.serials();
        if (what.printerIndex < 0) {
            reporter.message(QStringLiteral("no printer with the serial number %1: "
                                            "`usbprint-send --list` shows the printers found")
                                 .arg(options.printerSerial));
            // The reporter is closed before finished, because finished ends the program.
            reporter.end();
            // start is called from the event loop, so this early exit still reaches a running
            // loop.
            emit finished(exitCode::printer);
            return;
        }
    }
    what.follow = options.follow;
    what.stateOnly = options.what == commandLine::mode::status;
    // A state query sends no file, so it needs no path and no name.
    if (!what.stateOnly) {
        what.path = options.file;
        what.nameHint = chooseJobName(options.name, qEnvironmentVariable("SLIC3R_PP_OUTPUT_NAME"),
                                      options.file);
    }
    // A stop signal must reach the loop, never interrupt a transfer.
    what.startWorker = stopSignals::startShielded;
    job.start(what);
}

void printerSession::stop(int signalNumber) {
    // Only the first signal counts: SIGINT followed by SIGTERM still exits with 130.
    if (stopSignal == 0) {
        stopSignal = signalNumber;
    }
    // A stop that arrives while already stopping only explains the wait. The division truncates to
    // whole seconds.
    if (job.stop() == jobSession::stopReply::alreadyStopping) {
        reporter.message(QStringLiteral("waiting for the printer's current transfer to end (at "
                                        "most %1 s)")
                             .arg(sendDataThread::transferTimeoutMs / 1000));
    }
}

void printerSession::showState(const printerState &state) {
    // For --status the reply goes to the results device and nothing else is reported. A missing
    // reply becomes an error line instead.
    if (options.what == commandLine::mode::status) {
        if (!state.answered()) {
            reporter.message(QStringLiteral("no reply from the printer to its state query: check "
                                            "the cable and that it is switched on"));
        } else {
            results.write(state.reply().toLatin1() + '\n');
        }
        return;
    }
    reporter.printState(state, 0, job.printMs(), job.estimate());
    if (state.what() == printerState::kind::stopped) {
        reporter.message(QStringLiteral("the print was stopped at the printer"));
    }
}

void printerSession::end(jobOutcome outcome) {
    if (outcome == jobOutcome::stoppedByUser) {
        // Says the printer was closed only if the worker had started and so could have opened it.
        reporter.message(job.workerStarted()
                             ? QStringLiteral("stopped by %1; the printer was closed")
                                   .arg(signalName(stopSignal))
                             : QStringLiteral("stopped by %1").arg(signalName(stopSignal)));
    }
    reporter.end();
    // The stored signal sets the exit code when the user stopped the job, and is ignored for every
    // other outcome.
    emit finished(exitCode::forOutcome(outcome, stopSignal));
}
