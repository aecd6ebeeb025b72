// SPDX-License-Identifier: GPL-3.0-or-later
#include "job/problemText.h"

#include "job/jobSession.h"

namespace {

// Names the printer by the worker's recorded description, as in "the printer on bus 001 device
// 007". An empty name gives plain "the printer".
QString thePrinter(const QString &printer) {
    return printer.isEmpty() ? QStringLiteral("the printer")
                             : QStringLiteral("the printer on %1").arg(printer);
}

} // namespace

// Turns each problem kind into one sentence with a remedy. detail fills in the kinds that carry
// one, and printerIndex only chooses between the two noPrinter wordings.
QString problemText(const sendDataThread::problemReport &report, int printerIndex,
                    const QString &printer) {
    using problem = sendDataThread::problem;
    const QString &detail = report.detail;
    switch (report.what) {
    case problem::noPrinter:
        // A positive index means a particular printer was asked for, so the message points to the
        // list. Index 0 gives the message about no printer found at all.
        if (printerIndex > 0) {
            return QStringLiteral("no printer at index %1: `usbprint-send --list` shows the "
                                  "printers found")
                .arg(printerIndex);
        }
        return QStringLiteral("no printer found (USB 0483:5710): check the cable and that it "
                              "is switched on; `lsusb -d 0483:5710` should list it");
    case problem::printerRefused:
        return QStringLiteral("%1 refused access (%2): install the udev rule 70-usbprint.rules "
                              "and replug the printer, or see `usbprint-send --help`")
            .arg(thePrinter(printer), detail);
    case problem::printerBusy:
        return QStringLiteral("%1 is in use by %2: wait until it has finished, or stop it")
            .arg(thePrinter(printer), detail);
    case problem::jobUnreadable:
        return QStringLiteral("cannot open the job file %1: check that it exists and that you "
                              "may read it")
            .arg(detail);
    // Integer division shows whole seconds: a 5500 ms timeout would read as 5 s.
    case problem::noAnswer:
        return QStringLiteral("the printer did not answer the job's announcement within %1 s: "
                              "switch it off and on, then send again")
            .arg(sendDataThread::transferTimeoutMs / 1000);
    case problem::unexpectedAnswer:
        return QStringLiteral("the printer answered the job's announcement with \"%1\" instead "
                              "of \"ok\": check that it is ready, then send again")
            .arg(detail);
    case problem::declined:
        return QStringLiteral("the printer declined the job (\"no\"): it is busy with a print "
                              "of its own; send again once that has finished");
    // Each .arg fills the next placeholder, so the sent bytes go into %1 and the total into %2.
    case problem::uploadBroken:
        return QStringLiteral("the upload broke off after %1 of %2 bytes: check the cable and "
                              "the printer, then send again")
            .arg(report.sent)
            .arg(report.size);
    case problem::connectionLost:
        return QStringLiteral("lost contact with the printer: a state query could not be sent, "
                              "or %1 in a row got no reply; check the cable and that it is "
                              "switched on")
            .arg(sendDataThread::missedRepliesForLoss);
    }
    // Reached only for a value outside the listed cases; the caller then gets an empty string.
    return QString();
}

QString jobCheckText(jobCheck check, const QString &path) {
    switch (check) {
    case jobCheck::missing:
        return QStringLiteral("the job file %1 does not exist: check the path").arg(path);
    case jobCheck::unreadable:
        // The path goes in as the report's detail, which the jobUnreadable wording prints. This
        // makes an unreadable file read the same here as when the worker reports it.
        return problemText({sendDataThread::problem::jobUnreadable, path}, 0, QString());
    case jobCheck::empty:
        return QStringLiteral("the job file %1 is empty: slice the model again").arg(path);
    case jobCheck::tooLarge:
        return QStringLiteral("the job file %1 is 4 GiB or larger, more than the printer can "
                              "take: make the job smaller")
            .arg(path);
    // A ready file has nothing to report, so it falls through to the empty string.
    case jobCheck::ready:
        break;
    }
    return QString();
}

// A refusal is checked first, since a refused job never reached the worker. Next comes the
// worker's last problem, named with the printer it recorded. With neither, a generic sentence
// matches the badAnswer outcome that end() falls back to.
QString failureText(const jobSession &job) {
    if (const std::optional<jobCheck> refusal = job.refusal()) {
        return jobCheckText(*refusal, job.path());
    }
    if (const std::optional<sendDataThread::problemReport> problem = job.lastProblem()) {
        return problemText(*problem, job.printerIndex(), job.printerName());
    }
    return QStringLiteral("the job ended without an answer from the printer");
}
