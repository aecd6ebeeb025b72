// SPDX-License-Identifier: GPL-3.0-or-later
#include "notify/appriseMessage.h"

namespace {

// The lines every message about a job ends with: the printer, and where to look.
QString footer(const printEvent &event) {
    // Each part that is present brings its own leading newline. With no serial and no page the
    // result is empty, and the body ends at its sentence.
    QString lines;
    if (!event.serial.isEmpty()) {
        lines += QStringLiteral("\nPrinter %1").arg(event.serial);
    }
    if (!event.page.isEmpty()) {
        lines += QStringLiteral("\n%1").arg(event.page);
    }
    return lines;
}

QString printedFor(const printEvent &event) {
    // A negative printSeconds means no print time is known. The empty result makes the sentence
    // read "X was stopped." with nothing before the full stop.
    if (event.printSeconds < 0) {
        return QString();
    }
    // For example, printSeconds 7500 and estimateSeconds 7200 give " after 2 h 05 min (the slicer
    // estimated 2 h 00 min)".
    QString text = QStringLiteral(" after %1").arg(appriseMessage::duration(event.printSeconds));
    if (event.estimateSeconds >= 0) {
        text += QStringLiteral(" (the slicer estimated %1)")
                    .arg(appriseMessage::duration(event.estimateSeconds));
    }
    return text;
}

} // namespace

QString appriseMessage::duration(qint64 seconds) {
    // Worked examples: 7500 s gives hours 2 and minutes 125 % 60 = 5, so "2 h 05 min", and the
    // seconds are dropped. 750 s gives "12 min 30 s", and 45 s gives "45 s".
    const qint64 hours = seconds / 3600;
    const qint64 minutes = seconds / 60 % 60;
    if (hours > 0) {
        return QStringLiteral("%1 h %2 min").arg(hours).arg(minutes, 2, 10, QLatin1Char('0'));
    }
    if (minutes > 0) {
        return QStringLiteral("%1 min %2 s").arg(minutes).arg(seconds % 60);
    }
    return QStringLiteral("%1 s").arg(seconds);
}

appriseMessage appriseMessage::of(const printEvent &event) {
    using kind = printEvent::kind;
    appriseMessage message;
    // The tag is the event kind's name, so each kind can be routed to its own services in the
    // user's Apprise configuration.
    message.tag = printEvent::nameOf(event.what);
    switch (event.what) {
    case kind::finished:
        message.title = QStringLiteral("Print finished");
        message.type = QStringLiteral("success");
        message.body =
            QStringLiteral("%1 has finished printing%2.").arg(event.job, printedFor(event));
        break;
    case kind::stopped:
        message.title = QStringLiteral("Print stopped");
        message.type = QStringLiteral("warning");
        message.body = QStringLiteral("%1 was stopped%2.").arg(event.job, printedFor(event));
        break;
    case kind::failed:
        message.title = QStringLiteral("Print failed");
        message.type = QStringLiteral("failure");
        // Only a failure carries the reason. It shows no print time, even when one is known.
        message.body = QStringLiteral("%1 failed: %2.").arg(event.job, event.reason);
        break;
    case kind::disconnected:
        message.title = QStringLiteral("Printer disconnected");
        message.type = QStringLiteral("failure");
        message.body =
            QStringLiteral("The printer went away during %1%2.").arg(event.job, printedFor(event));
        break;
    case kind::appRequest:
        message.title = QStringLiteral("An app asks for a key");
        message.type = QStringLiteral("info");
        message.body = QStringLiteral("%1 at %2 asks for a key of its own: allow or deny it on "
                                      "the page.")
                           .arg(event.app, event.address);
        break;
    }
    // The footer is added after the switch, so every kind ends with the printer and the page when
    // they are known.
    message.body += footer(event);
    return message;
}

QStringList appriseMessage::arguments(const QString &config, const QString &attach) const {
    // Each value is a separate argument, so spaces or quotes in a job name reach Apprise
    // unchanged.
    QStringList list{QStringLiteral("--config"), config, QStringLiteral("--tag"), tag,
                     QStringLiteral("-t"),       title,  QStringLiteral("-b"),    body,
                     QStringLiteral("-n"),       type};
    if (!attach.isEmpty()) {
        list << QStringLiteral("--attach") << attach;
    }
    return list;
}
