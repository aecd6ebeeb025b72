// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A libusb 0.1 stand-in for the benchmark: one printer on one bus that keeps no copy of what it
// receives, so the numbers show the program's own cost. The tests' fake logs every call with its
// data, and that copying would dominate a measurement.
//
// Configure it before the worker starts and read it after the worker has finished; the thread's
// start and wait order those accesses, so the sink takes no lock.

#include <QByteArray>
#include <QVector>

#include <functional>

namespace printersink {

// The whole process's user plus system time, and how often its threads went to sleep, each
// sleep being a later wake-up.
struct Usage {
    qint64 cpuNs = 0;
    long sleeps = 0;
};

struct Script {
    qint64 jobSize = 0; // data bytes expected after the announcement
    // Each bulk write takes its size at this rate, timed from its own start, as a synchronous
    // transfer on the wire does; 0: writes take no time.
    double bytesPerSecond = 0;
    int busyPolls = 0; // state queries answered "NotPrintFinished" before "PrintFinished"
    // Called on the worker as it receives "PrintFinished".
    std::function<void()> onLastReply;
};

struct Tally {
    QByteArray announcement;
    qint64 dataBytes = 0;
    int dataWrites = 0;
    int polls = 0;
    // Transfers this printer did not expect at that point: a write past the job, a query that
    // is not "M700", a read with no reply pending.
    int surprises = 0;
    // The monotonic clock at the first and the last data write, and how often the worker was
    // switched out against its will in between.
    qint64 firstDataNs = 0;
    qint64 lastDataNs = 0;
    long dataPreemptions = 0;
    qint64 wireNs = 0;      // the modelled wire time of all writes
    qint64 overshootNs = 0; // how much later than modelled the paced writes returned
    // The process's usage and the monotonic clock as each state query arrives.
    QVector<Usage> pollUsage;
    QVector<qint64> pollClockNs;
};

// Forgets the last job and takes the script for the next one.
void start(Script script);
Tally tally();

Usage processUsage();
qint64 monotonicNs();

} // namespace printersink
