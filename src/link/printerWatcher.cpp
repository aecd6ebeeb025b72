// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/printerWatcher.h"

#include "link/usbAccess.h"
#include "link/usbBus.h"

#include <QMutexLocker>
#include <QThread>

namespace {

// Compared field by field in order, so a serial read later or a reordered list also counts as a
// change.
bool samePrinters(const QVector<printerList::printer> &a, const QVector<printerList::printer> &b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (int i = 0; i < a.size(); ++i) {
        if (a[i].index != b[i].index || a[i].bus != b[i].bus || a[i].device != b[i].device ||
            a[i].serial != b[i].serial) {
            return false;
        }
    }
    return true;
}

} // namespace

printerWatcher::printerWatcher(QObject *parent) : printerWatcher(steadyClock(), parent) {}

printerWatcher::printerWatcher(steadyClock clock, QObject *parent)
    : QObject(parent), beat(std::move(clock)) {}

// stopping is set and usbBus::wake called under the bus mutex, so watch sees the stop before its
// next wait; the thread is then joined before the members go.
printerWatcher::~printerWatcher() {
    if (!thread) {
        return;
    }
    {
        const QMutexLocker bus(&usbBus::mutex());
        stopping = true;
        usbBus::wake();
    }
    thread->wait();
}

void printerWatcher::start() {
    if (thread) {
        return;
    }
    bool differs = false;
    {
        const QMutexLocker bus(&usbBus::mutex());
        beat.looked(usbBus::givenBack());
        // The first scan runs on the caller's thread and is skipped while a job holds the bus;
        // changed is emitted only after the mutex is released.
        differs = !usbBus::heldByJob() && scan();
    }
    if (differs) {
        emit changed();
    }
    thread.reset(QThread::create([this] { watch(); }));
    thread->setObjectName(QStringLiteral("printerWatcher"));
    thread->start();
}

void printerWatcher::watch() {
    // The loop holds the bus mutex except inside usbBus::wait and around the emit; beat decides
    // how long to wait and whether a scan is due.
    QMutexLocker bus(&usbBus::mutex());
    while (!stopping) {
        usbBus::wait(static_cast<unsigned long>(beat.waitMs(usbBus::heldByJob())));
        // A stop, or a wake-up with nothing due, goes round the loop again.
        if (stopping || !beat.due(usbBus::heldByJob(), usbBus::givenBack())) {
            continue;
        }
        beat.looked(usbBus::givenBack());
        if (scan()) {
            // A slot may use the bus itself.
            bus.unlock();
            emit changed();
            bus.relock();
        }
    }
}

bool printerWatcher::scan() {
    // A copy of known is used, so latestLock is not held during the USB requests; both callers
    // hold the bus mutex.
    printerList::serialCache serialsNow;
    {
        const QMutexLocker locker(&latestLock);
        serialsNow = known;
    }
    const QVector<printerList::printer> found =
        printerList::fromLastScan(scanDevices(1), serialsNow);
    // Only the printers attached now: one plugged in again has a new identity.
    printerList::serialCache attached;
    for (const printerList::printer &entry : found) {
        const QString key = printerList::identity(entry);
        if (serialsNow.contains(key)) {
            attached.insert(key, serialsNow.value(key));
        }
    }
    const QMutexLocker locker(&latestLock);
    // known and latest change together under latestLock, so printers() and serials() never mix one
    // scan's list with another's serials.
    known = attached;
    const bool differs = !samePrinters(found, latest);
    latest = found;
    return differs;
}

// Copies under latestLock, so any thread may call it while watch scans.
QVector<printerList::printer> printerWatcher::printers() const {
    const QMutexLocker locker(&latestLock);
    return latest;
}

printerList::serialCache printerWatcher::serials() const {
    const QMutexLocker locker(&latestLock);
    return known;
}
