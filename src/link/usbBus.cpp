// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/usbBus.h"

#include <QWaitCondition>

namespace {

QMutex busMutex;
QWaitCondition busChanged;
int jobs = 0;
quint64 returns = 0;

} // namespace

QMutex &usbBus::mutex() {
    return busMutex;
}

bool usbBus::heldByJob() {
    return jobs > 0;
}

void usbBus::takeForJob() {
    ++jobs;
}

void usbBus::giveBackFromJob() {
    // The count is clamped at zero, but returns still goes up on every call, so a waiter comparing
    // givenBack() before and after a wait still sees that a job gave the bus back.
    jobs = qMax(jobs - 1, 0);
    ++returns;
    busChanged.wakeAll();
}

quint64 usbBus::givenBack() {
    return returns;
}

void usbBus::wait(unsigned long ms) {
    // QWaitCondition releases busMutex while it waits and takes it again before returning, so the
    // caller holds mutex() on both sides of this call.
    busChanged.wait(&busMutex, ms);
}

void usbBus::wake() {
    busChanged.wakeAll();
}
