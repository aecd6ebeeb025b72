// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "job/jobOutcome.h"
#include "link/jobCheck.h"
#include "link/printerList.h"
#include "link/printerState.h"
#include "link/sendDataThread.h"

#include <QObject>
#include <QString>

#include <optional>

// One job from its start to its outcome, for the front ends that do not own a window: checks the
// job file, runs the worker, and turns the worker's keywords into typed events. The rules every
// such front end shares live here: the first outcome wins, a declined job and lost contact end
// the job, a job not followed sends no state query after it, and the printer is closed without a
// word once the worker has finished.
class printJob : public QObject {
    Q_OBJECT
public:
    struct request {
        QString path;     // the job file
        QString nameHint; // the name to announce before it is made announceable; empty: the file's
        int printerIndex = 0;
        // The printer with this serial number, found again when the job starts; empty: by index.
        QString printerSerial;
        // Serial numbers read before (printerWatcher::serials), so that they are not asked again.
        printerList::serialCache knownSerials;
        bool follow = true;     // follow the print until it has finished or was stopped
        bool stateOnly = false; // ask the printer's state once instead of sending a job
    };
    enum class stopReply {
        stopping,        // the job stops: ended follows once the printer is closed
        alreadyStopping, // a stop was asked before; the transfer in flight is awaited
        tooLate,         // the job has ended, or its worker has and its end is on the way
    };

    explicit printJob(QObject *parent = nullptr);
    // Stops the worker and waits for it (at most its transfer in flight).
    ~printJob() override;

    // Checks the job file and starts the worker. A file that cannot be sent ends the job before
    // the printer is contacted: refused, then ended, before start returns. Call once.
    void start(const request &what);
    // Stopped by the user: no further transfer starts and one in flight runs to its end (at most
    // its timeout). Before start, the job ends at once.
    stopReply stop();

    // Whether start has handed the job to the worker.
    bool workerStarted() const { return started; }
    bool hasEnded() const { return over; }
    // The name announced, and the job's size in bytes, once started.
    const QString &name() const { return jobName; }
    qint64 size() const { return jobSize; }
    int printerIndex() const { return asked.printerIndex; }
    // The slicer's estimate of the print time in seconds, read when the job was checked; -1 when
    // the job names none.
    qint64 estimate() const { return estimateSeconds; }
    // "bus 001 device 007" and its serial number where known, once the worker has chosen the
    // printer, else empty: what it recorded then, never a look at the bus.
    QString printerName() const { return worker.printerName(); }
    QString printerSerial() const { return worker.printerSerial(); }

signals:
    // The job file cannot be sent; path is the file's.
    void refused(jobCheck check, const QString &path);
    // The printer and the job file are open, and the job is being announced.
    void announced(const QString &name, qint64 size);
    void uploadStarted();
    // After each chunk the printer took.
    void progress(qint64 sent, qint64 size);
    // The whole job has arrived.
    void sent(qint64 size);
    // Each reply to a state query; one that did not come is a state that is not answered.
    void stateReported(const printerState &state);
    void problemFound(const sendDataThread::problemReport &report);
    // Once, last: the printer is closed.
    void ended(jobOutcome outcome);

private:
    void noteProblem(const sendDataThread::problemReport &report);
    void noteState(const QString &reply);
    void decide(jobOutcome outcome);
    void workerFinished();
    void end();

    sendDataThread worker;
    request asked;
    QString jobName;
    qint64 jobSize = 0;
    qint64 estimateSeconds = -1;
    std::optional<jobOutcome> verdict;
    bool started = false;
    bool stopAsked = false;
    bool over = false;
};
