// SPDX-License-Identifier: GPL-3.0-or-later
#include "notify/hostStatus.h"

QJsonObject statusObject(const printerStatus &s, const jobStatus &j, qint64 nowSeconds) {
    const auto textOrNull = [](const QString &text) {
        return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
    };
    const bool sending = jobSession::isSending(s.phase);
    const bool printing = jobSession::isPrinting(s.phase);
    // The order decides which state wins. For example, attached with no holder, a sending phase
    // and paused set gives "sending", and any printer held by another program gives "held"
    // whatever its phase.
    const QString state = !s.attached           ? QStringLiteral("noPrinter")
                          : !s.holder.isEmpty() ? QStringLiteral("held")
                          : sending             ? QStringLiteral("sending")
                          : s.paused            ? QStringLiteral("paused")
                          : printing            ? QStringLiteral("printing")
                                                : QStringLiteral("ready");
    // Indexed by int(j.end) in jobEnding's order, so none maps to the empty string and therefore
    // to null.
    static const QString ends[] = {QString(), QStringLiteral("finished"), QStringLiteral("stopped"),
                                   QStringLiteral("failed")};

    // The rate and the times left are the job session's, as every front end shows them.
    QJsonValue upload = QJsonValue::Null;
    // Outside sending, upload is null. Inside it, a rate of 0 and a time left of -1 (both not yet
    // known) each become null rather than a number.
    if (sending) {
        upload = QJsonObject{
            {QStringLiteral("sent"), double(j.sent)},
            {QStringLiteral("size"), double(j.size)},
            {QStringLiteral("bytesPerSecond"),
             j.bytesPerSecond > 0 ? QJsonValue(double(j.bytesPerSecond)) : QJsonValue::Null},
            {QStringLiteral("secondsLeft"), j.uploadSecondsLeft >= 0
                                                ? QJsonValue(double(j.uploadSecondsLeft))
                                                : QJsonValue::Null}};
    }
    QJsonValue print = QJsonValue::Null;
    if (printing) {
        const bool estimated = j.secondsLeft >= 0;
        // printSeconds is -1 before the print begins and shows as 0. endsAt is the wall clock plus
        // the time left: now 1000000 with secondsLeft 600 gives 1000600. Past the estimate
        // secondsLeft is 0, so endsAt is null instead of claiming the print ends now.
        print = QJsonObject{
            {QStringLiteral("seconds"), double(qMax<qint64>(j.printSeconds, 0))},
            {QStringLiteral("estimate"),
             j.estimateSeconds >= 0 ? QJsonValue(double(j.estimateSeconds)) : QJsonValue::Null},
            {QStringLiteral("secondsLeft"),
             estimated ? QJsonValue(double(j.secondsLeft)) : QJsonValue::Null},
            {QStringLiteral("endsAt"), estimated && !j.pastEstimate
                                           ? QJsonValue(double(nowSeconds + j.secondsLeft))
                                           : QJsonValue::Null},
            {QStringLiteral("pastEstimate"), j.pastEstimate}};
    }
    // Whether an action can be taken now, and why not: busy, noPrinter or held.
    const QString busy = state == QLatin1String("noPrinter") || state == QLatin1String("held")
                             ? state
                         : state == QLatin1String("ready") ? QString()
                                                           : QStringLiteral("busy");
    // An action is allowed exactly when it has no reason, and why is then null.
    const auto action = [&textOrNull](const QString &why) {
        return QJsonObject{{QStringLiteral("allowed"), why.isEmpty()},
                           {QStringLiteral("why"), textOrNull(why)}};
    };
    // Deleting is always allowed. While sending, notFor names the job under way, so that one file
    // can be kept out of deletion.
    QJsonObject remove = action(QString());
    remove.insert(QStringLiteral("notFor"), sending ? QJsonValue(j.name) : QJsonValue::Null);
    // Cancel follows the phase, not the state. A paused print is still in a printing phase, so it
    // gets "printing" as its reason, and only a job being sent can be cancelled. The error text
    // appears only when s.error is set, and an empty text is still null.
    return {{QStringLiteral("state"), state},
            {QStringLiteral("lastEnd"), textOrNull(ends[int(j.end)])},
            {QStringLiteral("job"), textOrNull(j.name)},
            {QStringLiteral("error"), s.error ? textOrNull(s.errorText) : QJsonValue::Null},
            {QStringLiteral("holder"), textOrNull(s.holder)},
            {QStringLiteral("serial"), textOrNull(s.serial)},
            {QStringLiteral("upload"), upload},
            {QStringLiteral("print"), print},
            {QStringLiteral("actions"),
             QJsonObject{{QStringLiteral("print"), action(busy)},
                         {QStringLiteral("cancel"), action(sending    ? QString()
                                                           : printing ? QStringLiteral("printing")
                                                                      : QStringLiteral("idle"))},
                         {QStringLiteral("delete"), remove}}}};
}
