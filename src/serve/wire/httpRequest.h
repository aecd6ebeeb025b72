// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

class incomingJob;

// One request that passed the gate, for the Qt side.
struct httpRequest {
    quint64 id = 0;
    QByteArray method;
    QString path;       // decoded, without the query
    QByteArray host;    // the Host header, for the URLs in the answer
    QString peer;       // the client's address
    QString app;        // the app whose own key came; empty for the main key or none
    QByteArray body;    // a small JSON body
    QByteArray passive; // the query's passive=, decoded by the library; empty when absent
    bool upload = false;
    // For an upload: the whole file, not yet committed; dropped, it leaves nothing.
    std::shared_ptr<incomingJob> incoming;
    QString name;
    qint64 size = 0;
    bool print = false;
    bool select = false;
};
