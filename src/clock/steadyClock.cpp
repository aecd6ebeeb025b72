// SPDX-License-Identifier: GPL-3.0-or-later
#include "steadyClock.h"

#include <QElapsedTimer>

#include <memory>

steadyClock::steadyClock() {
    // Held by a shared pointer, so copies of this clock share one starting point.
    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    now = [started] { return started->elapsed(); };
}

steadyClock::steadyClock(source now) : now(std::move(now)) {}
