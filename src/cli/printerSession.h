// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "cli/commandLine.h"
#include "link/sendDataThread.h"

#include <QElapsedTimer>
#include <QObject>

class QIODevice;
class terminalReporter;

// One run of usbprint-send against a printer: sends the job and follows the print, or asks the
// printer's state once. It owns the worker, learns everything from the worker's signals, decides
// the exit code and closes the printer once the worker has finished.
class printerSession : public QObject {
    Q_OBJECT
public:
    // results receives what --status prints: the printer's reply.
    printerSession(const commandLine &options, terminalReporter &reporter, QIODevice &results,
                   QObject *parent = nullptr);

public slots:
    // Checks the job file and starts the worker; a file that cannot be sent ends the session at
    // once, before the printer is contacted.
    void start();
    // A stop signal: no further transfer starts, a transfer in flight runs to its end, and the
    // session ends once the worker has finished.
    void stop(int signalNumber);

signals:
    // Emitted once, after the printer was closed.
    void finished(int exitCode);

private:
    void reportProblem(sendDataThread::problem what, const QString &detail);
    void showState(const QString &reply);
    // The first outcome decides the exit code.
    void decide(int code);
    void workerFinished();
    void end(int code);
    // "bus 001 device 007", or empty before the scan.
    QString printerName() const;

    const commandLine options;
    terminalReporter &reporter;
    QIODevice &results;
    sendDataThread worker;
    QElapsedTimer clock;
    QString jobName;
    qint64 jobSize = 0;
    qint64 printBeganMs = 0;
    int verdict = -1;
    int stopSignal = 0;
    bool started = false;
    bool ended = false;
};
