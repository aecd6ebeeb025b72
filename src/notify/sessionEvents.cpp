// SPDX-License-Identifier: GPL-3.0-or-later
#include "notify/sessionEvents.h"

#include "job/jobSession.h"
#include "job/problemText.h"

sessionEvents::sessionEvents(QObject *parent) : QObject(parent) {
    // Registering the type lets happened carry a printEvent through queued connections.
    qRegisterMetaType<printEvent>();
}

void sessionEvents::follow(const jobSession &job, const QString &name) {
    connect(&job, &jobSession::ended, this, [this, &job, name](jobOutcome outcome) {
        // A state query is no print: nothing to tell of how it went.
        if (job.stateOnly()) {
            return;
        }
        printEvent event;
        // An empty name falls back to the job's own announced name.
        event.job = name.isEmpty() ? job.name() : name;
        const qint64 printMs = job.printMs();
        // Milliseconds are truncated to whole seconds, e.g. 61999 ms gives 61. A negative value
        // stays -1, meaning not known.
        event.printSeconds = printMs >= 0 ? printMs / 1000 : -1;
        event.estimateSeconds = job.estimate();
        event.serial = job.printerSerial();
        switch (outcome) {
        case jobOutcome::sent:
        case jobOutcome::answered:
            // Not followed: nothing has ended at the printer.
            return;
        case jobOutcome::finished:
            event.what = printEvent::kind::finished;
            event.jobFile = job.path();
            emit happened(event);
            return;
        case jobOutcome::stoppedAtPrinter:
        case jobOutcome::stoppedByUser:
            event.what = printEvent::kind::stopped;
            emit happened(event);
            return;
        // Every other outcome reaches the failed event below.
        default:
            break;
        }
        // The reason is only filled in on this path, so finished and stopped events leave it
        // empty.
        event.what = printEvent::kind::failed;
        event.reason = failureText(job);
        emit happened(event);
        // These two outcomes emit twice, failed first and then disconnected, with the same fields
        // and reason.
        if (outcome == jobOutcome::contactLost || outcome == jobOutcome::uploadBroken) {
            event.what = printEvent::kind::disconnected;
            emit happened(event);
        }
    });
}
