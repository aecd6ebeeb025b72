// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "clock/steadyClock.h"
#include "job/jobFeedback.h"
#include "job/jobSession.h"

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <memory>

class printerWatcher;

// The one printer this server drives: the job session running on it, if any, in the shapes that
// /api/printer and /api/job report, and its turns as the events farm managers know. Lives on the
// main thread, with the job. It learns of the printers from the watcher alone and never touches
// the bus itself.
class jobHost : public QObject {
    Q_OBJECT
public:
    // printer: an index or a serial number; empty: the first printer.
    // clock: what the jobs' clocks read.
    jobHost(const QString &printer, const printerWatcher &watcher,
            steadyClock clock = steadyClock(), QObject *parent = nullptr);
    ~jobHost() override;

    struct printerStatus {
        QString text; // "Operational", "Sending file to SD", "Printing", "Paused", "Offline", ...
        bool attached = false;
        bool operational = false;
        bool printing = false;
        bool paused = false;
        bool ready = false;
        bool error = false;
        QString errorText;    // in the words usbprint-send uses
        QString port;         // "bus 001 device 002" when known
        QString serial;       // the printer's serial number when known
        QString holder;       // the other program that holds the printer, when one does
        bool sending = false; // a job goes to the printer now
    };
    // How the last job ended, until the next one begins.
    enum class ending { none, finished, stopped, failed };
    struct jobStatus {
        QString name; // empty before the first job
        qint64 size = 0;
        QDateTime date;
        qint64 sent = 0;
        qint64 printSeconds = -1; // since the print began; -1 before
        // The slicer's estimate of the print time in seconds, read from the job; -1: none.
        qint64 estimateSeconds = -1;
        // What the estimate leaves of the job's print under way, in whole seconds; -1: no
        // estimate, or no print under way. Past the estimate it is 0 and pastEstimate is set.
        qint64 secondsLeft = -1;
        bool pastEstimate = false;
        // While the job goes to the printer: its rate (0: not known yet) and the whole seconds
        // the rest takes at that rate, as the session rounds them (-1: not known).
        qint64 bytesPerSecond = 0;
        qint64 uploadSecondsLeft = -1;
        QString serial; // the serial number of the job's printer, once it was opened
        ending end = ending::none;
    };

    printerStatus status();
    jobStatus job() const;
    // Whether a job of that name is being sent to the printer now.
    bool isSending(const QString &name) const;
    // Starts the stored job at path; when it cannot start, false with why set: also for a job
    // that the job check refuses, which then ends with PrintFailed and no PrintStarted.
    bool start(const QString &name, const QString &path, qint64 size, QString &why);
    // Stops an upload to the printer as closing the window does; false with why set otherwise.
    bool cancel(QString &why);
    // Ends a job under way; stopped follows once the printer is closed (at once without one).
    void shutdown();
    // A job was stored in the library, for the Upload event.
    void noteStored(const QString &name);

signals:
    void stopped();
    // The job's turns, by the event names farm managers know: Upload, PrintStarted, PrintDone,
    // PrintFailed, Disconnected; payload names the file.
    void turned(const QString &type, const QJsonObject &payload);

private:
    struct found {
        int index = -1;
        QString serial;
        QString port;
        QString holder;
    };
    found findPrinter();
    void ended(jobOutcome outcome);
    static ending endingOf(jobOutcome outcome);
    // The last job's failure in the words usbprint-send uses; empty when it did not fail.
    QString failureText() const;
    // The session's refusal or last problem in those words.
    QString problemWords() const;
    QJsonObject jobPayload() const;

    QString choice;
    const printerWatcher &watcher;
    steadyClock clock;
    // Goes after the session, whose events it hears.
    jobFeedback feedback;
    // The job under way, or the last one, which the state goes on telling until the next.
    std::unique_ptr<jobSession> session;
    // The job as the library names it, and when it was started.
    QString jobName;
    qint64 jobSize = 0;
    QDateTime jobDate;
    bool shuttingDown = false;
};
