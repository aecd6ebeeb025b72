// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "notify/printEvent.h"

#include <QObject>

class jobSession;

// The one rule for which of a job's ends the user is told of, wherever they are: a print
// finished or stopped, and a failure in usbprint-send's words, with the printer gone as an event
// of its own. Each job is told once, when the session ends.
class sessionEvents : public QObject {
    Q_OBJECT
public:
    explicit sessionEvents(QObject *parent = nullptr);

    // name: the job as the front end shows it; empty: the name announced.
    void follow(const jobSession &job, const QString &name = QString());

signals:
    void happened(const printEvent &event);
};
