// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QMutex>

// libusb 0.1 is not thread-safe: a scan rebuilds its process-wide bus lists and deviceTable.
// Whoever scans, opens a printer or asks a serial number holds mutex(). A job's worker has the
// bus from its scan until its printer is closed; the printer watcher leaves the bus alone for
// that time and looks again as soon as the job gives it back.
class usbBus {
public:
    static QMutex &mutex();

    // With mutex() held: whether a job's worker has the bus now.
    static bool heldByJob();
    // With mutex() held: a worker takes the bus for its job, or gives it back. Giving it back
    // wakes a waiter.
    static void takeForJob();
    static void giveBackFromJob();
    // With mutex() held: how often a job has given the bus back so far.
    static quint64 givenBack();

    // With mutex() held: waits at most ms, or until a job gives the bus back or wake() is called.
    static void wait(unsigned long ms);
    static void wake();
};
