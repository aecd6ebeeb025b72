// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <vector>

// The worker that does all USB work for one job: open the printer, announce the job, stream it,
// then poll the print state. It reports only through its signals, each carrying a status keyword,
// the printer's reply or a progress value.
class sendDataThread : public QThread {
    Q_OBJECT
public:
    sendDataThread();
    // Stops the worker at its next wait or transfer boundary and waits for it.
    ~sendDataThread() override;

    void setJob(const QString &path, const QString &name, quint32 size);

    // Scans the busses and opens the first printer. Emits openDeviceFail when it cannot.
    bool openPrinter();
    // Closes the printer; call only once the worker has finished.
    void closePrinter();

    // Asks the worker to stop: a wait ends at once, a transfer in flight runs to its own end
    // (at most its timeout), and no further transfer starts.
    void requestStop();

signals:
    void sendEnd(QString);
    void sending(QString);
    void setProgressValue(int value);
    void openFail(QString);
    void openDeviceFail(QString);
    void openDeviceSuccess(QString);
    void sendIsPrintingToGui(QString);
    void sendFail(QString);

protected:
    void run() override;
    // Sleeps for ms; returns false, at once, when a stop has been requested. A fuzzing harness
    // overrides it to drive the poll loop without the real 2 s waits.
    virtual bool pause(unsigned long ms);

private:
    enum class Answer { Ok, No, Other, Stopped };
    static constexpr int chunkLength = 1048575;

    // Announces the job and returns how the printer answered, or Stopped when a stop was
    // requested before the answer was read.
    Answer announceJob();
    // Streams the job file; reports its own failures. Returns true when every byte was sent.
    bool uploadJob();
    QString readReply();
    void queryPrintState();

    QString jobPath;
    QString jobName;
    quint32 jobSize = 0;

    // One upload chunk, allocated once: nothing is allocated per chunk.
    std::vector<char> chunk;

    QMutex pauseLock;
    QWaitCondition stopWake;
};
