// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "job/jobSession.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>

// How the last job ended, until the next one begins.
enum class jobEnding { none, finished, stopped, failed };

// The printer and its job as the print host tells them, typed; statusObject words them once for
// the API, the page and MQTT.
struct printerStatus {
    QString text; // "Operational", "Sending file to SD", "Printing", "Paused", "Offline", ...
    bool attached = false;
    bool operational = false;
    bool printing = false;
    bool paused = false;
    bool ready = false;
    bool error = false;
    QString errorText; // in the words usbprint-send uses
    QString port;      // "bus 001 device 002" when known
    QString serial;    // the printer's serial number when known
    QString holder;    // the other program that holds the printer, when one does
    // The job under way, as its session stands; ended when there is none.
    jobSession::phase phase = jobSession::phase::ended;
};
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
    // While the job goes to the printer: its rate (0: not known yet) and the whole seconds the
    // rest takes at that rate, as the session rounds them (-1: not known).
    qint64 bytesPerSecond = 0;
    qint64 uploadSecondsLeft = -1;
    QString serial; // the serial number of the job's printer, once it was opened
    jobEnding end = jobEnding::none;
};

// The host's own status, as /api/job's "usbprint" object and MQTT's state carry it. nowSeconds:
// the wall clock, for the print's end.
QJsonObject statusObject(const printerStatus &s, const jobStatus &j, qint64 nowSeconds);
