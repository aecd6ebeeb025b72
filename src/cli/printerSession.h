// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "cli/commandLine.h"
#include "job/jobSession.h"
#include "notify/sessionEvents.h"

#include <QObject>

class QIODevice;
class terminalReporter;

// One run of usbprint-send: the job, told on the terminal, and its outcome as an exit code.
class printerSession : public QObject {
    Q_OBJECT
public:
    // results receives what --status prints: the printer's reply.
    printerSession(const commandLine &options, terminalReporter &reporter, QIODevice &results,
                   QObject *parent = nullptr);

public slots:
    // A file that cannot be sent ends the session at once, before the printer is contacted.
    void start();
    // A stop signal: no further transfer starts, a transfer in flight runs to its end, and the
    // session ends once the printer is closed.
    void stop(int signalNumber);

    // The job's end as the user is told of it wherever they are.
    const sessionEvents &events() const { return told; }

signals:
    // Emitted once, after the printer was closed.
    void finished(int exitCode);

private:
    void showState(const printerState &state);
    void end(jobOutcome outcome);

    const commandLine options;
    terminalReporter &reporter;
    QIODevice &results;
    jobSession job;
    sessionEvents told;
    int stopSignal = 0;
};
