// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "job/jobOutcome.h"

// How usbprint-send ends; --help and the README list the same codes.
namespace exitCode {
constexpr int sent = 0;         // sent, and when following, the print finished
constexpr int usage = 1;        // bad arguments, or a job file that cannot be sent
constexpr int printer = 2;      // no printer, refused, or in use by another program
constexpr int declined = 3;     // the printer answered "no"
constexpr int sendFailed = 4;   // no or an unexpected answer, or the upload broke off
constexpr int printStopped = 5; // the printer reported "PrintStop"
constexpr int contactLost = 6;  // no reply while following, or to --status
constexpr int signalBase = 128; // plus the number of the signal that stopped the job

// stopSignal: the signal that stopped the job, for stoppedByUser.
int forOutcome(jobOutcome outcome, int stopSignal);
} // namespace exitCode
