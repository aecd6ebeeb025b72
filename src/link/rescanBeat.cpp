// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/rescanBeat.h"

#include <QtGlobal>

bool rescanBeat::due(bool heldByJob, quint64 givenBack) const {
    return !heldByJob && (givenBack != seenGivenBack || clock.nowMs() - lastLookMs >= intervalMs);
}

void rescanBeat::looked(quint64 givenBack) {
    lastLookMs = clock.nowMs();
    seenGivenBack = givenBack;
}

qint64 rescanBeat::waitMs(bool heldByJob) const {
    if (heldByJob) {
        return intervalMs;
    }
    // At least a moment: a clock that stands still must not make the watcher spin.
    return qBound(qint64(1), intervalMs - (clock.nowMs() - lastLookMs), intervalMs);
}
