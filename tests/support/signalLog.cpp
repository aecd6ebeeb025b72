// SPDX-License-Identifier: GPL-3.0-or-later
#include "signalLog.h"

#include "link/sendDataThread.h"

#include <QMetaEnum>
#include <QMutexLocker>

// The connections are direct, so add runs on whichever thread emits, usually the worker's. The
// lock in add is what keeps entries from several threads whole and in one order.
SignalLog::SignalLog(sendDataThread &thread) {
    // The clock starts before any connection exists, so every entry's atMs counts from the log's
    // making and no signal can come in before it.
    clock.start();
    const auto direct = Qt::DirectConnection;
    // text("sendEnd") gives a slot that records the signal's one string argument under that name.
    // The name pointer is kept, so it must outlive the log; string literals do.
    auto text = [this](const char *name) { return [this, name](QString v) { add(name, v); }; };
    connect(&thread, &sendDataThread::sendEnd, this, text("sendEnd"), direct);
    connect(&thread, &sendDataThread::sending, this, text("sending"), direct);
    // The progress signal carries an int, so it is written in decimal: 42 is logged as
    // "setProgressValue" with value "42".
    connect(
        &thread, &sendDataThread::setProgressValue, this,
        [this](int v) { add("setProgressValue", QString::number(v)); }, direct);
    connect(&thread, &sendDataThread::openFail, this, text("openFail"), direct);
    connect(&thread, &sendDataThread::openDeviceFail, this, text("openDeviceFail"), direct);
    connect(&thread, &sendDataThread::openDeviceSuccess, this, text("openDeviceSuccess"), direct);
    connect(&thread, &sendDataThread::sendIsPrintingToGui, this, text("sendIsPrintingToGui"),
            direct);
    connect(&thread, &sendDataThread::sendFail, this, text("sendFail"), direct);
    connect(&thread, &sendDataThread::connectionLost, this, text("connectionLost"), direct);
    connect(
        &thread, &sendDataThread::problemFound, this,
        [this](const sendDataThread::problemReport &report) {
            // The problem's enumerator name comes from Qt's meta-object data for the enum, looked
            // up by the report's value.
            const QString name = QString::fromLatin1(
                QMetaEnum::fromType<sendDataThread::problem>().valueToKey(int(report.what)));
            // An upload that broke off is told with its counts, sent then size.
            const QString detail = report.what == sendDataThread::problem::uploadBroken
                                       ? QStringLiteral("%1 %2").arg(report.sent).arg(report.size)
                                       : report.detail;
            // With no detail the entry is the name alone, with no trailing space. A broken upload
            // with sent 10 and size 20 logs "uploadBroken 10 20".
            add("problem", detail.isEmpty() ? name : name + QLatin1Char(' ') + detail);
        },
        direct);
}

void SignalLog::add(const char *signal, const QString &value) {
    QMutexLocker locker(&lock);
    // Entries are appended in the order the lock is taken, so from one thread they keep their
    // emission order.
    log << Entry{QString::fromLatin1(signal), value, clock.elapsed()};
}

QVector<SignalLog::Entry> SignalLog::entries() const {
    QMutexLocker locker(&lock);
    // A copy of its own, made under the lock: a shared one would be copied on the reader's first
    // write, outside the lock, while the worker appends.
    QVector<Entry> copy = log;
    copy.detach();
    return copy;
}

QStringList SignalLog::lines() const {
    QStringList result;
    // Lines are built from the detached copy, so the lock is not held while the strings are
    // formatted.
    for (const Entry &entry : entries()) {
        result << entry.signal + QLatin1Char(':') + entry.value;
    }
    return result;
}
