// SPDX-License-Identifier: GPL-3.0-or-later
#include "printerRun.h"

#include "fakeUsb.h"
#include "jobFiles.h"

PrinterRun::PrinterRun() {
    JobFiles::resetUsb();
    // One bus, with the fake printer as its only device.
    fakeusb::setBusses({{fakeusb::printer}});
}

PrinterRun::~PrinterRun() {
    // Stops and waits for the worker, so it is finished before the members it uses go.
    thread.requestStop();
    thread.wait();
}

void PrinterRun::start(const QString &path, const QString &name, quint32 size) {
    thread.setJob(path, name, size);
    thread.start();
}

bool PrinterRun::finish(int timeoutMs) {
    return thread.wait(ulong(timeoutMs));
}

QVector<QByteArray> PrinterRun::writes() {
    return fakeusb::writes(0x01);
}

QByteArray PrinterRun::data() {
    QByteArray bytes;
    const QVector<QByteArray> all = writes();
    // Starts at 1 to skip the announcement, and stops at the first write that is exactly "M700".
    for (int i = 1; i < all.size() && all[i] != "M700"; ++i) {
        bytes += all[i];
    }
    return bytes;
}
