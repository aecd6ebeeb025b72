// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "link/chunkPool.h"
#include "link/printerList.h"
#include "link/printerLock.h"

#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <memory>

class QFile;

// The worker that does all USB work for one job: open the printer, announce the job, stream it,
// then poll the print state. It reports only through its signals, each carrying a status keyword,
// the printer's reply or a progress value.
class sendDataThread : public QThread {
    Q_OBJECT
public:
    // Why a job went another way than planned. Each front end words these itself; the detail
    // that travels with one is plain ASCII or the library's own text.
    enum class problem {
        noPrinter,        // no matching printer at the index
        printerRefused,   // open or claim refused; detail: the library's reason
        printerBusy,      // another program holds the printer; detail: that program
        jobUnreadable,    // the job file cannot be opened; detail: its path
        noAnswer,         // nothing came back to the announcement in time
        unexpectedAnswer, // detail: the answer as received (Latin-1)
        declined,         // the printer answered "no": it is busy with a print of its own
        uploadBroken,     // sent and size: how far it got
        connectionLost,   // a state query could not be written, or three got no reply
    };
    Q_ENUM(problem)

    struct problemReport {
        problemReport() = default;
        problemReport(problem what, const QString &detail = QString(), qint64 sent = 0,
                      qint64 size = 0)
            : what(what), detail(detail), sent(sent), size(size) {}

        problem what = problem::noPrinter;
        QString detail;
        // For uploadBroken: the bytes the printer took before the break, of the job's size.
        qint64 sent = 0;
        qint64 size = 0;
    };

    // What the worker does once started: send the job and follow the print, or ask the
    // printer's state once.
    enum class task { sendJob, queryState };

    sendDataThread();
    // Stops the worker at its next wait or transfer boundary and waits for it.
    ~sendDataThread() override;

    void setJob(const QString &path, const QString &name, quint32 size);
    // Which matching printer to use (0, the first, unless set). Set before start.
    void setPrinterIndex(int index);
    // The printer with that serial number instead, whatever its index is by the time the job
    // starts; known holds the serial numbers read before, so that only a printer not in it is
    // asked. Empty: by index. Set before start.
    void setPrinterSerial(const QString &serial, const printerList::serialCache &known);
    void setTask(task what);
    // Faults the upload's chunk buffer in now, on the calling thread, so the upload starts without
    // a page fault per 4 KiB. A front end calls it once, before the job; a worker that never
    // uploads much (a fuzzing harness) does without.
    void prepareChunk();

    // Scans the busses, opens the printer and makes it exclusive to this process. Emits
    // openDeviceFail when it cannot open it, sendFail when another program holds it.
    bool openPrinter();
    // Closes the printer and gives it up to other programs, and says so on standard output; call
    // only once the worker has finished.
    void closePrinter();
    // The same close without a word, for a front end whose standard output carries results.
    // Returns whether the printer was closed (or there was nothing to close).
    bool closePrinterQuietly();

    // The bytes of the job the printer has taken so far; safe from any thread. Whoever shows exact
    // bytes reads them here when it draws: no signal goes out per chunk.
    qint64 bytesSoFar() const { return sentSoFar.load(std::memory_order_relaxed); }
    // "bus 001 device 007" and the serial number, where known, of the printer the worker chose;
    // set before it tells anything of the printer, empty before. Safe from any thread.
    QString printerName() const;
    QString printerSerial() const;

    // Asks the worker to stop: a wait ends at once, a transfer in flight runs to its own end
    // (at most its timeout), and no further transfer starts.
    void requestStop();

    static constexpr int transferTimeoutMs = 10000;
    // State queries in a row without a reply that make the contact count as lost.
    static constexpr int missedRepliesForLoss = 3;

signals:
    void sendEnd(QString);
    void sending(QString);
    // The upload's percentage, each time it changes and always after the last chunk: at most 101
    // times a job, however many chunks it has.
    void setProgressValue(int value);
    void openFail(QString);
    void openDeviceFail(QString);
    void openDeviceSuccess(QString);
    void sendIsPrintingToGui(QString);
    void sendFail(QString);
    void connectionLost(QString);
    // Emitted just before the keyword signal that it explains.
    void problemFound(sendDataThread::problemReport report);

protected:
    void run() override;
    // Sleeps for ms; returns false, at once, when a stop has been requested. A fuzzing harness
    // overrides it to drive the poll loop without the real 2 s waits.
    virtual bool pause(unsigned long ms);

private:
    enum class Answer { Ok, No, Other, Stopped };
    static constexpr int chunkLength = chunkPool::chunkLength;

    // Announces the job and returns how the printer answered, or Stopped when a stop was
    // requested before the answer was read.
    Answer announceJob();
    // Streams the open job file; reports its own failures. Returns true when every byte was
    // sent.
    bool uploadJob();
    // One state reply; received is false when nothing came back.
    QString readReply(bool &received);
    // Polls until the print ends; with once, asks a single time.
    void queryPrintState(bool once = false);

    QString jobPath;
    QString jobName;
    quint32 jobSize = 0;
    int printerIndex = 0;
    QString wantedSerial;
    printerList::serialCache knownSerials;
    task work = task::sendJob;
    // Whether this worker has the bus (usbBus), from its scan until its printer is closed.
    bool holdsBus = false;

    mutable QMutex chosenLock;
    QString chosenName;
    QString chosenSerial;

    // Open from before the announcement to the end of the upload, so what is announced is what
    // is sent.
    std::unique_ptr<QFile> jobFile;
    printerLock lock;

    std::atomic<qint64> sentSoFar{0};
    // One upload chunk, from the pool and not filled: nothing is allocated per chunk.
    std::unique_ptr<char[]> chunk;

    QMutex pauseLock;
    QWaitCondition stopWake;
};

Q_DECLARE_METATYPE(sendDataThread::problem)
Q_DECLARE_METATYPE(sendDataThread::problemReport)
