// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "link/jobCheck.h"
#include "link/sendDataThread.h"

#include <QString>

class jobSession;

// The English words for what went wrong: one line each, saying what to do. The terminal and the
// server share them; the window words the same outcomes in its own way.

// printer names the printer in use, e.g. "bus 001 device 007", or is empty when unknown.
QString problemText(const sendDataThread::problemReport &report, int printerIndex,
                    const QString &printer);
// For a job file that is not ready to be sent.
QString jobCheckText(jobCheck check, const QString &path);
// Why the job failed, as usbprint-send says it: its refusal or the last problem.
QString failureText(const jobSession &job);
