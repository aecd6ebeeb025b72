// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "link/sendDataThread.h"

#include <QMetaType>

// How one job ended. Each front end words these itself: exit codes and English lines in the
// terminal, JSON and state texts in the server.
enum class jobOutcome {
    finished,         // the job was sent and the printer reported the print finished
    sent,             // the job was sent, and not followed
    answered,         // a state query got its reply
    declined,         // the printer answered "no": it is busy with a print of its own
    stoppedAtPrinter, // the printer reported the print stopped
    noPrinter,        // no printer at the index
    printerRefused,   // the printer could not be opened or claimed
    printerBusy,      // another program holds the printer
    badAnswer,        // no answer, or an unexpected one, to the announcement
    uploadBroken,     // the upload broke off
    contactLost,      // no reply while following, or to a state query
    notSendable,      // the job file is missing, unreadable, empty or too large
    stoppedByUser,    // the front end stopped it (a close, a signal, a cancel)
};

// The outcome a problem of the link makes of a job.
jobOutcome outcomeOf(sendDataThread::problem what);
// Whether the job failed: anything but finished, sent, answered or stopped.
bool isFailure(jobOutcome outcome);

Q_DECLARE_METATYPE(jobOutcome)
