// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/printerSession.h"

#include "cli/exitCode.h"
#include "cli/jobName.h"
#include "cli/problemText.h"
#include "cli/stopSignals.h"
#include "cli/terminalReporter.h"
#include "link/usbAccess.h"

#include <QFileInfo>
#include <QIODevice>

#include <csignal>

namespace {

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
    using problem = sendDataThread::problem;
    // These two run on the worker's thread as it emits, before it goes on: a job that was
    // declined, or contact that was lost, is not followed, and --no-follow sends no state query
    // after the job.
    connect(
        &worker, &sendDataThread::problemFound, this,
        [this](problem what) {
            if (what == problem::declined || what == problem::connectionLost) {
                worker.requestStop();
            }
        },
        Qt::DirectConnection);
    connect(
        &worker, &sendDataThread::sendEnd, this,
        [this] {
            if (!this->options.follow) {
                worker.requestStop();
            }
        },
        Qt::DirectConnection);

    connect(&worker, &sendDataThread::problemFound, this, &printerSession::reportProblem);
    connect(&worker, &sendDataThread::openDeviceSuccess, this,
            [this] { this->reporter.jobAnnounced(jobName, jobSize, printerName()); });
    connect(&worker, &sendDataThread::sending, this,
            [this] { this->reporter.uploadStarted(clock.elapsed()); });
    connect(&worker, &sendDataThread::bytesSent, this, [this](qint64 sent, qint64 size) {
        this->reporter.progress(sent, size, clock.elapsed());
    });
    connect(&worker, &sendDataThread::sendEnd, this, [this] {
        printBeganMs = clock.elapsed();
        this->reporter.jobSent(jobSize, printBeganMs);
        if (!this->options.follow) {
            decide(exitCode::sent);
        }
    });
    connect(&worker, &sendDataThread::sendIsPrintingToGui, this, &printerSession::showState);
    connect(&worker, &QThread::finished, this, &printerSession::workerFinished);
}

void printerSession::start() {
    if (ended) {
        return;
    }
    started = true;
    clock.start();
    if (options.what == commandLine::mode::status) {
        worker.setTask(sendDataThread::task::queryState);
    } else {
        const jobCheck check = checkJob(options.file, jobSize);
        if (check != jobCheck::ready) {
            reporter.message(jobCheckText(check, options.file));
            end(exitCode::forJob(check));
            return;
        }
        // A file that cannot be read is refused before the printer hears of it, too.
        const QFileInfo file(options.file);
        if (file.isDir() || !file.isReadable()) {
            reportProblem(sendDataThread::problem::jobUnreadable, options.file);
            end(verdict);
            return;
        }
        jobName = chooseJobName(options.name, qEnvironmentVariable("SLIC3R_PP_OUTPUT_NAME"),
                                options.file);
        worker.setJob(options.file, jobName, quint32(jobSize));
        worker.setTask(sendDataThread::task::sendJob);
    }
    worker.setPrinterIndex(options.printerIndex);
    stopSignals::startShielded(worker);
}

void printerSession::stop(int signalNumber) {
    if (!started) {
        decide(exitCode::signalBase + signalNumber);
        reporter.message(QStringLiteral("stopped by %1").arg(signalName(signalNumber)));
        end(verdict);
        return;
    }
    if (!worker.isRunning()) {
        // It has finished; its last signals are on their way and end the session.
        return;
    }
    if (stopSignal == 0) {
        stopSignal = signalNumber;
        decide(exitCode::signalBase + signalNumber);
        worker.requestStop();
        return;
    }
    reporter.message(QStringLiteral("waiting for the printer's current transfer to end (at most "
                                    "%1 s)")
                         .arg(sendDataThread::transferTimeoutMs / 1000));
}

void printerSession::reportProblem(sendDataThread::problem what, const QString &detail) {
    if (options.what == commandLine::mode::status &&
        what == sendDataThread::problem::connectionLost) {
        showState(QString());
        return;
    }
    decide(exitCode::forProblem(what));
    reporter.message(problemText(what, detail, options.printerIndex, printerName()));
}

void printerSession::showState(const QString &reply) {
    if (options.what == commandLine::mode::status) {
        if (reply.isEmpty()) {
            decide(exitCode::contactLost);
            reporter.message(QStringLiteral("no reply from the printer to its state query: check "
                                            "the cable and that it is switched on"));
        } else {
            decide(exitCode::sent);
            results.write(reply.toLatin1() + '\n');
        }
        return;
    }
    reporter.printerState(reply, printBeganMs, clock.elapsed());
    const int code = exitCode::forState(reply);
    if (code == exitCode::printStopped) {
        reporter.message(QStringLiteral("the print was stopped at the printer"));
    }
    if (code >= 0) {
        decide(code);
    }
}

void printerSession::decide(int code) {
    if (verdict < 0) {
        verdict = code;
    }
}

void printerSession::workerFinished() {
    worker.closePrinterQuietly();
    if (stopSignal != 0 && verdict == exitCode::signalBase + stopSignal) {
        reporter.message(
            QStringLiteral("stopped by %1; the printer was closed").arg(signalName(stopSignal)));
    }
    // Every way the worker ends has reported an outcome; a stop request always came from one.
    end(verdict >= 0 ? verdict : exitCode::sendFailed);
}

void printerSession::end(int code) {
    if (ended) {
        return;
    }
    ended = true;
    reporter.end();
    emit finished(code);
}

QString printerSession::printerName() const {
    const char *bus = deviceBusName(options.printerIndex);
    const char *device = deviceFileName(options.printerIndex);
    if (!bus || !device) {
        return QString();
    }
    return QStringLiteral("bus %1 device %2")
        .arg(QString::fromLocal8Bit(bus), QString::fromLocal8Bit(device));
}
