// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "job/jobSession.h"
#include "link/jobCheck.h"
#include "link/printerState.h"
#include "link/sendDataThread.h"

#include <QString>

// The window's one-sentence details, in Japanese: why a send failed, how the upload goes, since
// when the printer prints. The labels and the print log do not change; these go beside them.
namespace statusDetail {

QString forProblem(const sendDataThread::problemReport &report);
// A job the window does not send: empty, or too large to announce.
QString forRefusedJob(jobCheck check, const QString &path);
// What a press will send, for the button: path, size and age, or that the file is missing;
// with the slicer's estimate of the print time when it names one (estimateSeconds >= 0).
QString forJob(const QString &path, jobCheck check, qint64 size, qint64 secondsSinceWritten,
               qint64 estimateSeconds = -1);
// The upload so far, at the session's pace (its rate 0: not known yet).
QString forUpload(qint64 sent, qint64 size, const jobSession::pace &pace);
QString forConnected();
QString forSent(qint64 size);
// A print state the printer reported; since is "hh:mm" of its first report, tookSeconds the
// time since then (negative: not known).
QString forPrintState(printerState::kind state, const QString &since, qint64 tookSeconds);
// How long the slicer's estimate (estimateSeconds) leaves, as the job session says; past the
// estimate, that it has passed. Empty without an estimate.
QString timeLeft(const jobSession::timeLeft &left, qint64 estimateSeconds);
// The estimate beside the time a finished print took. Empty without an estimate.
QString estimateOfFinished(qint64 estimateSeconds);

// "1.5 MB", "532 バイト"
QString size(qint64 bytes);
// "3 分前", "2 時間前"
QString ago(qint64 seconds);
// "1 時間 5 分", "42 秒"
QString duration(qint64 seconds);
// The printer's bytes with everything unprintable as \xNN.
QString printable(const QString &latin1);

} // namespace statusDetail
