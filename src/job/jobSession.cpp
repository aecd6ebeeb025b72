// SPDX-License-Identifier: GPL-3.0-or-later
#include "job/jobSession.h"

#include "link/announceableName.h"
#include "link/printEstimate.h"

#include <QFileInfo>

#include <cmath>
#include <limits>

jobSession::jobSession(QObject *parent)
    : QObject(parent), own(std::make_unique<sendDataThread>()), worker(own.get()) {
    qRegisterMetaType<jobOutcome>();
    qRegisterMetaType<printerState>();
    qRegisterMetaType<jobSession::phase>();
    // Here, long before the job: the upload must not fault its buffer in.
    own->prepareChunk();
}

jobSession::jobSession(sendDataThread &watched, QObject *parent)
    : QObject(parent), worker(&watched) {
    qRegisterMetaType<jobOutcome>();
    qRegisterMetaType<printerState>();
    qRegisterMetaType<jobSession::phase>();
}

jobSession::~jobSession() {
    if (!own) {
        return;
    }
    own->requestStop();
    own->wait();
    if (started && !hasEnded()) {
        own->closePrinterQuietly();
    }
}

jobSession::timeLeft jobSession::leftOf(qint64 estimateSeconds, qint64 printMs) {
    timeLeft left;
    if (estimateSeconds < 0) {
        return left;
    }
    left.known = true;
    const qint64 ms = estimateSeconds * 1000 - qMax<qint64>(printMs, 0);
    // Never a negative time: a print that outlasts its estimate says so.
    left.past = ms <= 0;
    left.ms = left.past ? 0 : ms;
    return left;
}

jobSession::pace jobSession::paceOf(qint64 sent, qint64 size, qint64 elapsedMs) {
    pace now;
    if (elapsedMs <= 0 || sent <= 0) {
        return now;
    }
    now.bytesPerSecond = sent * 1000 / elapsedMs;
    // Up, as the print's: "0 s" would say the upload is done while the printer still waits. The
    // rest takes rest * elapsedMs / (sent * 1000) s, in whole numbers so that an exact second
    // stays exact; in doubles only past what they can hold.
    const qint64 rest = qMax<qint64>(size - sent, 0);
    const qint64 perSecond = sent * 1000;
    qint64 scaled = 0;
    now.secondsLeft = !__builtin_mul_overflow(rest, elapsedMs, &scaled) &&
                              scaled <= std::numeric_limits<qint64>::max() - perSecond
                          ? (scaled + perSecond - 1) / perSecond
                          : qint64(std::ceil(double(rest) * double(elapsedMs) / double(perSecond)));
    return now;
}

jobSession::fileFacts jobSession::look(const QString &path) {
    fileFacts facts;
    facts.check = checkJob(path, facts.size);
    if (facts.check == jobCheck::ready) {
        facts.estimateSeconds = readPrintEstimate(path);
    }
    return facts;
}

qint64 jobSession::bytesSent() const {
    return started ? worker->bytesSoFar() : 0;
}

qint64 jobSession::uploadMs() const {
    return uploadEndedMs >= 0   ? uploadEndedMs
           : uploadBeganMs >= 0 ? asked.clock.nowMs() - uploadBeganMs
                                : -1;
}

qint64 jobSession::printMs() const {
    return printEndedMs >= 0   ? printEndedMs
           : printBeganMs >= 0 ? asked.clock.nowMs() - printBeganMs
                               : -1;
}

qint64 jobSession::sinceFirstStateMs() const {
    return firstStateMs >= 0 ? asked.clock.nowMs() - firstStateMs : -1;
}

jobSession::timeLeft jobSession::left() const {
    const qint64 ms = printMs();
    return ms >= 0 ? leftOf(estimateSeconds, ms) : timeLeft{};
}

bool jobSession::isSending(phase at) {
    return at == phase::checking || at == phase::announcing || at == phase::uploading;
}

bool jobSession::isPrinting(phase at) {
    return at == phase::sent || at == phase::printing || at == phase::paused;
}

jobSession::pace jobSession::uploadPace() const {
    return paceOf(bytesSent(), jobSize, uploadMs());
}

void jobSession::connectWorker() {
    sendDataThread &w = *worker;
    using problem = sendDataThread::problem;
    // These run on the worker's thread as it emits, before it goes on: a declined job and lost
    // contact are not followed, and a job not followed sends no state query after it.
    if (!asked.pollOnAfterDeclineOrLoss) {
        connect(
            &w, &sendDataThread::problemFound, this,
            [this](const sendDataThread::problemReport &report) {
                if (report.what == problem::declined || report.what == problem::connectionLost) {
                    worker->requestStop();
                }
            },
            Qt::DirectConnection);
    }
    connect(
        &w, &sendDataThread::sendEnd, this,
        [this] {
            if (!asked.follow) {
                worker->requestStop();
            }
        },
        Qt::DirectConnection);
    // The bytes that go with a percentage are those of the chunk that reached it: taken as the
    // worker emits, carried to this thread with the value.
    connect(
        &w, &sendDataThread::setProgressValue, this,
        [this](int percent) {
            const qint64 bytes = worker->bytesSoFar();
            QMetaObject::invokeMethod(
                this,
                [this, percent, bytes] {
                    if (where == phase::uploading) {
                        emit progress(percent, bytes, jobSize);
                    }
                },
                Qt::QueuedConnection);
        },
        Qt::DirectConnection);

    connect(&w, &sendDataThread::problemFound, this, &jobSession::noteProblem);
    connect(&w, &sendDataThread::openDeviceSuccess, this, [this] {
        moveTo(phase::announcing);
        emit announced(jobName, jobSize);
    });
    connect(&w, &sendDataThread::sending, this, [this] {
        uploadBeganMs = asked.clock.nowMs();
        moveTo(phase::uploading);
        emit uploadStarted();
    });
    connect(&w, &sendDataThread::sendEnd, this, &jobSession::noteSent);
    connect(&w, &sendDataThread::sendIsPrintingToGui, this, &jobSession::noteState);
    // Each of these follows the problem that explains it.
    for (const auto failure : {&sendDataThread::openFail, &sendDataThread::openDeviceFail,
                               &sendDataThread::sendFail, &sendDataThread::connectionLost}) {
        connect(&w, failure, this, &jobSession::noteFailure);
    }
    connect(&w, &QThread::finished, this, &jobSession::workerFinished);
}

void jobSession::start(const request &what) {
    if (started || hasEnded()) {
        return;
    }
    asked = what;
    emit began();
    bool ready = false;
    if (what.stateOnly) {
        worker->setTask(sendDataThread::task::queryState);
    } else {
        jobName = announceableName(what.nameHint.isEmpty() ? QFileInfo(what.path).fileName()
                                                           : what.nameHint);
        const jobCheck check = checkJob(what.path, jobSize);
        ready = check == jobCheck::ready;
        const bool toWorker = what.leaveUnreadableToWorker &&
                              (check == jobCheck::missing || check == jobCheck::unreadable);
        if (check != jobCheck::ready && !toWorker) {
            refusedAs = check;
            emit refused(check, what.path);
            decide(jobOutcome::notSendable);
            emit failed(jobOutcome::notSendable);
            end();
            return;
        }
        // The size travels to the printer as 32 bits.
        worker->setJob(what.path, jobName, quint32(jobSize));
        worker->setTask(sendDataThread::task::sendJob);
    }
    worker->setPrinterIndex(what.printerIndex);
    worker->setPrinterSerial(what.printerSerial, what.knownSerials);
    connectWorker();
    started = true;
    if (!what.stateOnly) {
        uploadOpen = true;
        emit uploadOpened();
    }
    if (what.startWorker) {
        what.startWorker(*worker);
    } else {
        worker->start();
    }
    // Read while the worker opens the printer, not before: it is shown only once the worker has
    // told something, and the upload does not wait for it.
    if (ready) {
        estimateSeconds = readPrintEstimate(what.path);
    }
}

jobSession::stopReply jobSession::stop() {
    // No chunk starts after this: the one in flight is all that is left of the upload.
    closeUpload();
    if (hasEnded() || (started && worker->isFinished())) {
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
    worker->requestStop();
    return stopReply::stopping;
}

void jobSession::noteProblem(const sendDataThread::problemReport &report) {
    if (asked.stateOnly && report.what == sendDataThread::problem::connectionLost) {
        // The query could not even be written: for a state query that is no reply.
        noteState(QString());
        return;
    }
    problem = report;
    decide(outcomeOf(report.what));
    if (report.what == sendDataThread::problem::declined) {
        // No upload follows.
        closeUpload();
    }
    emit problemFound(report);
    if (report.what == sendDataThread::problem::declined && !asked.pollOnAfterDeclineOrLoss) {
        // The "no" ends the job: a failure. Polled on, the printer's own print is what follows.
        emit failed(jobOutcome::declined);
    }
}

void jobSession::noteFailure() {
    closeUpload();
    // A state query that could not be written is no reply, not a failure of a job.
    if (problem) {
        emit failed(outcomeOf(problem->what));
    }
}

void jobSession::noteSent() {
    if (uploadBeganMs >= 0) {
        uploadEndedMs = asked.clock.nowMs() - uploadBeganMs;
    }
    printBeganMs = asked.clock.nowMs();
    if (!asked.follow) {
        decide(jobOutcome::sent);
    }
    moveTo(phase::sent);
    closeUpload();
    emit sent(jobSize);
}

void jobSession::noteState(const QString &reply) {
    const printerState state = printerState::fromReply(reply);
    using kind = printerState::kind;
    if (asked.stateOnly) {
        decide(state.answered() ? jobOutcome::answered : jobOutcome::contactLost);
    } else if (state.what() == kind::finished) {
        decide(jobOutcome::finished);
    } else if (state.what() == kind::stopped) {
        decide(jobOutcome::stoppedAtPrinter);
    }
    if (state.what() != kind::other && firstStateMs < 0) {
        firstStateMs = asked.clock.nowMs();
        firstStateWall = QDateTime::currentDateTime();
    }
    // Only the job's own print moves the phase, not the one a "no" left the printer with.
    const bool ours = isPrinting(where);
    if (ours && state.what() == kind::printing) {
        moveTo(phase::printing);
    } else if (ours && state.what() == kind::paused) {
        moveTo(phase::paused);
    }
    emit stateReported(state);
}

void jobSession::decide(jobOutcome outcome) {
    if (!verdict) {
        verdict = outcome;
    }
}

void jobSession::moveTo(phase next) {
    if (where != next && where != phase::ended) {
        where = next;
        emit phaseChanged(next);
    }
}

void jobSession::closeUpload() {
    if (!uploadOpen) {
        return;
    }
    uploadOpen = false;
    if (uploadBeganMs >= 0 && uploadEndedMs < 0) {
        uploadEndedMs = asked.clock.nowMs() - uploadBeganMs;
    }
    emit uploadClosed();
}

void jobSession::workerFinished() {
    if (own) {
        own->closePrinterQuietly();
    }
    end();
}

void jobSession::end() {
    if (hasEnded()) {
        return;
    }
    closeUpload();
    if (printBeganMs >= 0) {
        printEndedMs = asked.clock.nowMs() - printBeganMs;
    }
    moveTo(phase::ended);
    // Every way the worker ends has reported an outcome; a stop always came with one.
    emit ended(verdict.value_or(jobOutcome::badAnswer));
}
