// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "link/printerList.h"
#include "link/rescanBeat.h"

#include <QMutex>
#include <QObject>
#include <QVector>

#include <memory>

class QThread;

// The one owner of bus scans for a program that answers many readers: on a thread of its own it
// rescans every scanInterval, and at once when a job gives the bus back (rescanBeat). It asks each
// printer for its serial number once, by identity, not once per reader. While a job has the bus
// it leaves the bus alone and its list stays as it was. Its latest list is safe to read from any
// thread and costs no USB at all.
class printerWatcher : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 scanInterval = rescanBeat::intervalMs;

    explicit printerWatcher(QObject *parent = nullptr);
    // The beat read on clock.
    explicit printerWatcher(steadyClock clock, QObject *parent = nullptr);
    // Stops the thread, waiting for a scan under way.
    ~printerWatcher() override;

    // Scans once before it returns, so the first list is there for the first reader, then goes
    // on on its own thread. Call once.
    void start();

    // The printers of the latest scan, in index order.
    QVector<printerList::printer> printers() const;
    // Every serial number read so far, by identity, for a job to find its printer by.
    printerList::serialCache serials() const;

signals:
    // The latest list differs from the one before; emitted on the watcher's thread.
    void changed();

private:
    // With usbBus::mutex() held. Returns whether the list changed.
    bool scan();
    void watch();

    mutable QMutex latestLock;
    QVector<printerList::printer> latest;
    printerList::serialCache known;
    // Guarded by usbBus::mutex().
    rescanBeat beat;
    bool stopping = false;
    std::unique_ptr<QThread> thread;
};
