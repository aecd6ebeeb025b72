// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QtGlobal>

#include <functional>

// Milliseconds on a clock that only goes forward. Every rule about time (expiry, rate limits,
// deadlines, rescans, time left) reads one of these instead of the machine's clock, so that a
// unit test can move the hands itself (tests/support/manualClock.h).
class steadyClock {
public:
    using source = std::function<qint64()>;

    // The machine's steady clock, counted from this object's making.
    steadyClock();
    // The test's: whatever source says.
    explicit steadyClock(source now);

    qint64 nowMs() const { return now(); }

private:
    source now;
};
