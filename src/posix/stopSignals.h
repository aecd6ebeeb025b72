// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>

class QSocketNotifier;
class QThread;

// Turns SIGINT, SIGTERM and SIGHUP into a Qt signal on the main thread. The handler itself only
// writes the signal's number into a pipe (all it may safely do); the pipe's reader emits. One
// instance at a time.
class stopSignals : public QObject {
    Q_OBJECT
public:
    explicit stopSignals(QObject *parent = nullptr);
    // Puts the default actions back.
    ~stopSignals() override;

    // Starts thread with the three signals blocked in it, so they always reach the main thread
    // and never interrupt the thread's transfers.
    static void startShielded(QThread &thread);

signals:
    void received(int signalNumber);

private:
    void readPipe();

    int pipeEnds[2] = {-1, -1};
    QSocketNotifier *notifier = nullptr;
};
