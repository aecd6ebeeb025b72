// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <clock/steadyClock.h>

#include <atomic>

// A clock the test moves: hand clock() to the code under test, then advance it. The hands are
// atomic, so code on a thread of its own may read them while the test moves them.
struct manualClock {
    std::atomic<qint64> ms{1000};
    steadyClock clock() {
        return steadyClock([this] { return ms.load(); });
    }
    void advance(qint64 by) { ms += by; }
};
