// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/exitCode.h"

// Several outcomes share a code. stopSignal is read only for stoppedByUser: SIGINT (2) gives 130,
// SIGHUP (1) 129, SIGTERM (15) 143.
int exitCode::forOutcome(jobOutcome outcome, int stopSignal) {
    switch (outcome) {
    case jobOutcome::finished:
    case jobOutcome::sent:
    case jobOutcome::answered:
        return sent;
    case jobOutcome::notSendable:
        return usage;
    case jobOutcome::noPrinter:
    case jobOutcome::printerRefused:
    case jobOutcome::printerBusy:
        return printer;
    case jobOutcome::declined:
        return declined;
    case jobOutcome::badAnswer:
    case jobOutcome::uploadBroken:
        return sendFailed;
    case jobOutcome::stoppedAtPrinter:
        return printStopped;
    case jobOutcome::contactLost:
        return contactLost;
    case jobOutcome::stoppedByUser:
        return signalBase + stopSignal;
    }
    // Every enumerator returns inside the switch, so only a value outside the enumeration lands
    // here.
    return sendFailed;
}
