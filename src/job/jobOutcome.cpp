// SPDX-License-Identifier: GPL-3.0-or-later
#include "job/jobOutcome.h"

jobOutcome outcomeOf(sendDataThread::problem what) {
    using problem = sendDataThread::problem;
    // Every enumerator returns inside the switch. The final return is reached only for a value
    // outside the enum.
    switch (what) {
    case problem::noPrinter:
        return jobOutcome::noPrinter;
    case problem::printerRefused:
        return jobOutcome::printerRefused;
    case problem::printerBusy:
        return jobOutcome::printerBusy;
    case problem::jobUnreadable:
        return jobOutcome::notSendable;
    case problem::noAnswer:
    // Both kinds of bad reply to the announcement fold into one outcome.
    case problem::unexpectedAnswer:
        return jobOutcome::badAnswer;
    case problem::declined:
        return jobOutcome::declined;
    case problem::uploadBroken:
        return jobOutcome::uploadBroken;
    case problem::connectionLost:
        return jobOutcome::contactLost;
    }
    return jobOutcome::uploadBroken;
}

bool isFailure(jobOutcome outcome) {
    switch (outcome) {
    case jobOutcome::finished:
    case jobOutcome::sent:
    case jobOutcome::answered:
    // Stopping is not a failure, whether at the printer or by the user. declined still counts as
    // one.
    case jobOutcome::stoppedAtPrinter:
    case jobOutcome::stoppedByUser:
        return false;
    // Every outcome not listed above is a failure, so a new enumerator fails unless it is added
    // here.
    default:
        return true;
    }
}
