// SPDX-License-Identifier: GPL-3.0-or-later
#include "job/printJob.h"

#include "job/stopSignals.h"
#include "link/announceableName.h"
#include "link/printEstimate.h"

#include <QFileInfo>

// The two direct connections below run on the worker's thread as it emits, so the stop is
// requested before the worker goes on. The other connections cross threads and reach their slots
// through this object's event loop. Registering jobOutcome and printerState lets them travel in
// those queued signals.
printJob::printJob(QObject *parent) : QObject(parent) {
    qRegisterMetaType<jobOutcome>();
    qRegisterMetaType<printerState>();
    using problem = sendDataThread::problem;
    // These run on the worker's thread as it emits, before it goes on: a declined job and lost
    // contact are not followed, and a job not followed sends no state query after it.
    connect(
        &worker, &sendDataThread::problemFound, this,
        [this](const sendDataThread::problemReport &report) {
            // Both a "no" and lost contact stop the worker whatever the request says; jobSession
            // can instead keep polling.
            if (report.what == problem::declined || report.what == problem::connectionLost) {
                worker.requestStop();
            }
        },
        Qt::DirectConnection);
    connect(
        &worker, &sendDataThread::sendEnd, this,
        [this] {
            if (!asked.follow) {
                worker.requestStop();
            }
        },
        Qt::DirectConnection);

    // By the time this queued slot runs, the direct handler above has already asked the worker to
    // stop.
    connect(&worker, &sendDataThread::problemFound, this, &printJob::noteProblem);
    connect(&worker, &sendDataThread::openDeviceSuccess, this,
            [this] { emit announced(jobName, jobSize); });
    connect(&worker, &sendDataThread::sending, this, &printJob::uploadStarted);
    connect(&worker, &sendDataThread::bytesSent, this, &printJob::progress);
    // A followed job leaves its outcome to the printer's later states, finished or stopped. A job
    // that is not followed is decided here as sent.
    connect(&worker, &sendDataThread::sendEnd, this, [this] {
        if (!asked.follow) {
            decide(jobOutcome::sent);
        }
        emit sent(jobSize);
    });
    connect(&worker, &sendDataThread::sendIsPrintingToGui, this, &printJob::noteState);
    connect(&worker, &QThread::finished, this, &printJob::workerFinished);
}

// This blocks until the worker's run returns. The printer is closed here only when the job started
// but end() has not run yet, that is, when workerFinished was not delivered before destruction.
printJob::~printJob() {
    worker.requestStop();
    worker.wait();
    if (started && !over) {
        worker.closePrinterQuietly();
    }
}

// Only the first call on a fresh job does anything. A second call, or one after stop() has already
// ended the job, returns without effect.
void printJob::start(const request &what) {
    if (started || over) {
        return;
    }
    asked = what;
    if (what.stateOnly) {
        worker.setTask(sendDataThread::task::queryState);
    } else {
        // checkJob fills jobSize. A file that is not ready emits refused, settles on notSendable
        // and ends, so ended is emitted before start returns and the worker never runs.
        const jobCheck check = checkJob(what.path, jobSize);
        if (check != jobCheck::ready) {
            emit refused(check, what.path);
            decide(jobOutcome::notSendable);
            end();
            return;
        }
        estimateSeconds = readPrintEstimate(what.path);
        jobName = announceableName(what.nameHint.isEmpty() ? QFileInfo(what.path).fileName()
                                                           : what.nameHint);
        // jobCheckText words tooLarge as 4 GiB or larger, so the size of a ready file fits the 32
        // bits.
        worker.setJob(what.path, jobName, quint32(jobSize));
        worker.setTask(sendDataThread::task::sendJob);
        worker.prepareChunk();
    }
    worker.setPrinterIndex(what.printerIndex);
    worker.setPrinterSerial(what.printerSerial, what.knownSerials);
    started = true;
    // A stop signal must reach the front end's loop, never interrupt a transfer.
    stopSignals::startShielded(worker);
}

// tooLate also covers a worker that has finished while its queued workerFinished has not arrived
// yet. Because stoppedByUser is decided first, it beats any outcome the worker reports later.
printJob::stopReply printJob::stop() {
    if (over || (started && worker.isFinished())) {
        return stopReply::tooLate;
    }
    if (stopAsked) {
        return stopReply::alreadyStopping;
    }
    stopAsked = true;
    decide(jobOutcome::stoppedByUser);
    if (!started) {
        end();
        return stopReply::stopping;
    }
    worker.requestStop();
    return stopReply::stopping;
}

// On a state-only request, lost contact goes through noteState as an empty reply, and noteState
// decides the outcome from it.
void printJob::noteProblem(const sendDataThread::problemReport &report) {
    if (asked.stateOnly && report.what == sendDataThread::problem::connectionLost) {
        // The query could not even be written: for a state query that is no reply.
        noteState(QString());
        return;
    }
    decide(outcomeOf(report.what));
    emit problemFound(report);
}

// A state-only request is decided by its first reply. For a job, only finished and stopped decide
// the outcome; printing and paused states are only passed on.
void printJob::noteState(const QString &reply) {
    const printerState state = printerState::fromReply(reply);
    if (asked.stateOnly) {
        decide(state.answered() ? jobOutcome::answered : jobOutcome::contactLost);
    } else if (state.what() == printerState::kind::finished) {
        decide(jobOutcome::finished);
    } else if (state.what() == printerState::kind::stopped) {
        decide(jobOutcome::stoppedAtPrinter);
    }
    emit stateReported(state);
}

// The first outcome wins. For example, stop() decides stoppedByUser, and a "no" the worker reports
// afterwards leaves it unchanged.
void printJob::decide(jobOutcome outcome) {
    if (!verdict) {
        verdict = outcome;
    }
}

void printJob::workerFinished() {
    worker.closePrinterQuietly();
    end();
}

// The guard makes ended fire once, even though both stop() before start and workerFinished can
// lead here.
void printJob::end() {
    if (over) {
        return;
    }
    over = true;
    // Every way the worker ends has reported an outcome; a stop always came with one.
    emit ended(verdict.value_or(jobOutcome::badAnswer));
}
