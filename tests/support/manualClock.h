// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <clock/steadyClock.h>

// A clock the test moves: hand clock() to the code under test, then advance it.
struct manualClock {
    qint64 ms = 1000;
    steadyClock clock() {
        return steadyClock([this] { return ms; });
    }
    void advance(qint64 by) { ms += by; }
};
