// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/exitCode.h"

int exitCode::forProblem(sendDataThread::problem what) {
    using problem = sendDataThread::problem;
    switch (what) {
    case problem::noPrinter:
    case problem::printerRefused:
    case problem::printerBusy:
        return printer;
    case problem::jobUnreadable:
        return usage;
    case problem::declined:
        return declined;
    case problem::noAnswer:
    case problem::unexpectedAnswer:
    case problem::uploadBroken:
        return sendFailed;
    case problem::connectionLost:
        return contactLost;
    }
    return sendFailed;
}

int exitCode::forJob(jobCheck check) {
    return check == jobCheck::ready ? sent : usage;
}

int exitCode::forState(const QString &reply) {
    if (reply == QLatin1String("PrintFinished")) {
        return sent;
    }
    return reply == QLatin1String("PrintStop") ? printStopped : -1;
}
