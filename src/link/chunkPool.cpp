// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/chunkPool.h"

#include <QMutex>
#include <QMutexLocker>

namespace {

// Guards spare, since take and give may run on different threads at once.
QMutex spareLock;
std::unique_ptr<char[]> spare;

} // namespace

std::unique_ptr<char[]> chunkPool::take() {
    QMutexLocker locker(&spareLock);
    if (spare) {
        // Moving out leaves spare null, so the next take allocates unless a give comes in between.
        return std::move(spare);
    }
    locker.unlock();
    return std::unique_ptr<char[]>(new char[chunkLength]);
}

void chunkPool::give(std::unique_ptr<char[]> buffer) {
    QMutexLocker locker(&spareLock);
    // A buffer given while one is already spare is dropped, freed as the parameter goes out of
    // scope.
    if (!spare) {
        spare = std::move(buffer);
    }
}
