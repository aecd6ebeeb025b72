// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "link/sendDataThread.h"
#include "outputCapture.h"
#include "signalLog.h"

#include <QByteArray>
#include <QStringList>
#include <QVector>

// One run of the worker against the fake printer: one printer on one bus, script it through
// fakeusb before start().
class PrinterRun {
public:
    PrinterRun();
    ~PrinterRun();

    void start(const QString &path, const QString &name, quint32 size);
    // Waits for the worker to finish; false if it is still running after timeoutMs.
    bool finish(int timeoutMs = 60000);

    sendDataThread thread;
    SignalLog signalLog{thread};
    OutputCapture output;

    // The bytes each write handed to the OUT endpoint, in order.
    static QVector<QByteArray> writes();
    // The job data the printer received: every write between the announcement and the first
    // state query.
    static QByteArray data();
};
