// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QMetaType>
#include <QString>

// What the user is told wherever they are: a job's end, the printer gone during a job, or an app
// asking for a key. Each front end fills in what it knows; the messages and topics word it.
struct printEvent {
    enum class kind { finished, stopped, failed, disconnected, appRequest };

    kind what = kind::finished;
    QString job;                 // the job's name; empty for an app's request
    qint64 printSeconds = -1;    // how long it printed; -1: not known
    qint64 estimateSeconds = -1; // the slicer's estimate; -1: none
    QString serial;              // the printer's serial number, where known
    QString reason;              // for failed: in usbprint-send's words
    QString app;                 // for appRequest: the app's name and its address
    QString address;
    QString page;    // the server's page, where others can reach it; empty otherwise
    QString jobFile; // for finished: the job, whose thumbnail goes with the message

    // "finished", "stopped", "failed", "disconnected" or "app-request": the tag and the topic.
    static QString nameOf(kind what);
    static constexpr kind all[] = {kind::finished, kind::stopped, kind::failed, kind::disconnected,
                                   kind::appRequest};
};

Q_DECLARE_METATYPE(printEvent)
