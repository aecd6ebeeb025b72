// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <clock/steadyClock.h>

// When the printer watcher looks at the bus again: once intervalMs of its clock have passed
// since its last look, and at once when a job has given the bus back since; never while a job
// has it. Whatever wakes the watcher (a timeout, a give-back, a stray wake-up), this decides.
class rescanBeat {
public:
    static constexpr qint64 intervalMs = 2000;

    explicit rescanBeat(steadyClock clock) : clock(std::move(clock)) {}

    // givenBack: how often the bus was given back so far (usbBus::givenBack).
    bool due(bool heldByJob, quint64 givenBack) const;
    // A look was made now, with the bus given back givenBack times.
    void looked(quint64 givenBack);
    // How long to sleep at most before asking due again: until the next beat, or a whole beat
    // while a job has the bus (its give-back wakes the watcher).
    qint64 waitMs(bool heldByJob) const;

private:
    steadyClock clock;
    qint64 lastLookMs = 0;
    quint64 seenGivenBack = 0;
};
