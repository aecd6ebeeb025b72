// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "clock/steadyClock.h"
#include "job/jobOutcome.h"
#include "link/jobCheck.h"
#include "link/printerList.h"
#include "link/printerState.h"
#include "link/sendDataThread.h"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

// One job from its start to its outcome, and the one place that knows how it stands: the
// phase, the bytes sent, the clocks of the upload and of the print, the slicer's estimate and
// the time it leaves, the last problem, the outcome, and the printer as the worker recorded
// it. It runs a worker of its own, or watches the one a window owns. Every front end is a view
// of it: each reads its typed state and hears its typed events, and words them itself.
class jobSession : public QObject {
    Q_OBJECT
public:
    enum class phase {
        checking,   // the job file is checked and the printer opened
        announcing, // the printer and the job file are open; the job is announced
        uploading,
        sent,     // the whole job has arrived; the printer has not told of its print yet
        printing, // as the printer reports, once the job was sent
        paused,
        ended, // the outcome is known and the worker has finished
    };
    Q_ENUM(phase)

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
        // A missing or unreadable job file goes to the worker, which tells it once the printer
        // is open, instead of ending the job before the printer is contacted.
        bool leaveUnreadableToWorker = false;
        // After a "no" or a lost contact the worker goes on polling the printer, whose states
        // are then its own print's, until the front end stops it.
        bool pollOnAfterDeclineOrLoss = false;
        // How the worker is started; empty: QThread::start. A POSIX front end starts it with its
        // stop signals blocked.
        std::function<void(QThread &)> startWorker;
        // What the job's clocks read: the upload's, the print's, the first state's.
        steadyClock clock;
    };
    enum class stopReply {
        stopping,        // the job stops: ended follows once the worker has finished
        alreadyStopping, // a stop was asked before; the transfer in flight is awaited
        tooLate,         // the job has ended, or its worker has and its end is on the way
    };
    // What the slicer's estimate leaves of the print.
    struct timeLeft {
        bool known = false; // the job names an estimate
        bool past = false;  // the print has run as long as the estimate or longer
        qint64 ms = 0;      // left, when known and not past
        // Whole seconds left, rounded up: the estimate less the whole seconds printed.
        qint64 seconds() const { return (ms + 999) / 1000; }
    };
    // The upload's pace so far.
    struct pace {
        qint64 bytesPerSecond = 0; // 0: not known yet
        qint64 secondsLeft = -1;   // at that rate, rounded up; -1: not known
    };
    // What a job file holds for a press, read afresh.
    struct fileFacts {
        jobCheck check = jobCheck::missing;
        qint64 size = 0;
        qint64 estimateSeconds = -1;
    };

    // With a worker of its own, closed without a word once it has finished.
    explicit jobSession(QObject *parent = nullptr);
    // Watching a worker that its owner has prepared, starts through the session and closes
    // itself (the window's).
    explicit jobSession(sendDataThread &watched, QObject *parent = nullptr);
    // Stops a worker of its own and waits for it (at most its transfer in flight).
    ~jobSession() override;

    // Checks the job file and starts the worker. A file that cannot be sent ends the job before
    // the printer is contacted: refused, then ended, before start returns. Call once.
    void start(const request &what);
    // Stopped by the user: no further transfer starts and one in flight runs to its end (at most
    // its timeout). Before start, the job ends at once.
    stopReply stop();

    // The ONE rule for the slicer's estimate: what it leaves printMs into the print.
    static timeLeft leftOf(qint64 estimateSeconds, qint64 printMs);
    // The ONE rule for the upload's pace and time left: sent of size bytes in elapsedMs. The
    // rest takes whole seconds rounded up, so never 0 while a byte remains.
    static pace paceOf(qint64 sent, qint64 size, qint64 elapsedMs);
    static fileFacts look(const QString &path);
    // The ONE rule for "sending": the job goes to the printer (checked, announced, uploaded).
    static bool isSending(phase at);
    // The ONE rule for "printing": the whole job is on the printer, which prints it or holds it
    // paused.
    static bool isPrinting(phase at);

    phase now() const { return where; }
    // Whether start has handed the job to the worker.
    bool workerStarted() const { return started; }
    bool hasEnded() const { return where == phase::ended; }
    // The name announced (also for a job refused), and the job's size in bytes, once started.
    const QString &name() const { return jobName; }
    qint64 size() const { return jobSize; }
    int printerIndex() const { return asked.printerIndex; }
    const QString &path() const { return asked.path; }
    // Whether it asks the printer's state instead of sending a job.
    bool stateOnly() const { return asked.stateOnly; }
    // The bytes the printer has taken, read from the worker now.
    qint64 bytesSent() const;
    // Since the upload began, until it ended; -1 before it began.
    qint64 uploadMs() const;
    // Since the whole job arrived, until the job ended; -1 before.
    qint64 printMs() const;
    // The slicer's estimate of the print time in seconds, read when the job was checked; -1 when
    // the job names none.
    qint64 estimate() const { return estimateSeconds; }
    // What the estimate leaves now; known only once the job was sent.
    timeLeft left() const;
    pace uploadPace() const;
    // When the printer first reported a state, on the wall clock and since; invalid and -1
    // before.
    QDateTime firstStateAt() const { return firstStateWall; }
    qint64 sinceFirstStateMs() const;
    // The outcome as decided so far: the first one wins.
    std::optional<jobOutcome> decided() const { return verdict; }
    // The last problem the worker reported, or the job check's refusal.
    std::optional<sendDataThread::problemReport> lastProblem() const { return problem; }
    std::optional<jobCheck> refusal() const { return refusedAs; }
    // "bus 001 device 007" and its serial number where known, once the worker has chosen the
    // printer, else empty: what it recorded then, never a look at the bus.
    QString printerName() const { return worker->printerName(); }
    QString printerSerial() const { return worker->printerSerial(); }

signals:
    // start was called: a new job.
    void began();
    // The job file cannot be sent; path is the file's.
    void refused(jobCheck check, const QString &path);
    // The job is handed to the worker: its upload window opens.
    void uploadOpened();
    void phaseChanged(jobSession::phase now);
    // The printer and the job file are open, and the job is being announced.
    void announced(const QString &name, qint64 size);
    void uploadStarted();
    // The upload's percentage changed, with the bytes of the chunk that reached it.
    void progress(int percent, qint64 sent, qint64 size);
    // The whole job has arrived.
    void sent(qint64 size);
    // No more of the job goes to the printer: it was sent, failed, declined or stopped. Once.
    void uploadClosed();
    // Each reply to a state query; one that did not come is a state that is not answered.
    void stateReported(const printerState &state);
    void problemFound(const sendDataThread::problemReport &report);
    // A failure the front ends tell: once for each the worker reports, and for a job that a
    // refusal or a "no" ends.
    void failed(jobOutcome why);
    // Once, last: the worker has finished and, if it is the session's own, the printer is closed.
    void ended(jobOutcome outcome);

private:
    void connectWorker();
    void noteProblem(const sendDataThread::problemReport &report);
    void noteFailure();
    void noteState(const QString &reply);
    void noteSent();
    void decide(jobOutcome outcome);
    void moveTo(phase next);
    void closeUpload();
    void workerFinished();
    void end();

    std::unique_ptr<sendDataThread> own;
    sendDataThread *worker;
    request asked;
    QString jobName;
    qint64 jobSize = 0;
    qint64 estimateSeconds = -1;
    phase where = phase::checking;
    std::optional<jobOutcome> verdict;
    std::optional<sendDataThread::problemReport> problem;
    std::optional<jobCheck> refusedAs;
    // On asked.clock; -1: not begun.
    qint64 uploadBeganMs = -1;
    qint64 uploadEndedMs = -1;
    qint64 printBeganMs = -1;
    qint64 printEndedMs = -1;
    qint64 firstStateMs = -1;
    QDateTime firstStateWall;
    bool started = false;
    bool stopAsked = false;
    bool uploadOpen = false;
};

Q_DECLARE_METATYPE(jobSession::phase)
