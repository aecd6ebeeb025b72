// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "notify/printEvent.h"

#include <QString>
#include <QStringList>

// One event as Apprise sends it: the tag that chooses the services, and the title, body and
// type the services show. The English words are fixed here, once for every front end.
struct appriseMessage {
    QString tag;
    QString title;
    QString body;
    QString type; // info, success, warning or failure

    static appriseMessage of(const printEvent &event);
    // The child's arguments: the user's configuration always, so that Apprise's own defaults
    // never choose the services; attach is a picture file or empty.
    QStringList arguments(const QString &config, const QString &attach = QString()) const;
    // "2 h 05 min", "12 min 30 s", "45 s".
    static QString duration(qint64 seconds);
};
