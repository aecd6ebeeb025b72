// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "clock/steadyClock.h"
#include "job/jobFeedback.h"
#include "job/jobSession.h"
#include "notify/hostStatus.h"
#include "notify/sessionEvents.h"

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

    using printerStatus = ::printerStatus;
    using jobStatus = ::jobStatus;
    using ending = jobEnding;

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
    // Each job's end as the user is told of it wherever they are.
    const sessionEvents &events() const { return told; }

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
    QJsonObject jobPayload() const;

    QString choice;
    const printerWatcher &watcher;
    steadyClock clock;
    // Go after the session, whose events they hear.
    jobFeedback feedback;
    sessionEvents told;
    // The job under way, or the last one, which the state goes on telling until the next.
    std::unique_ptr<jobSession> session;
    // The job as the library names it, and when it was started.
    QString jobName;
    qint64 jobSize = 0;
    QDateTime jobDate;
    bool shuttingDown = false;
};
