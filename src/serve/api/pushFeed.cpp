// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/api/pushFeed.h"

#include "serve/access/appKeyRequests.h"
#include "serve/api/hostApi.h"
#include "serve/host/jobHost.h"
#include "serve/net/httpServer.h"

pushFeed::pushFeed(hostApi &api, jobHost &host, httpServer &server, appKeyRequests &requests,
                   QObject *parent)
    : QObject(parent) {
    // The state's message is built only when someone listens, so an idle server does no work each
    // second.
    connect(&ticks, &QTimer::timeout, this, [&api, &server] {
        // Only for someone who listens.
        if (server.hasListeners()) {
            server.push(api.currentMessage(), pushChannel::kind::tick);
        }
    });
    // Unlike the tick, a job's turn is pushed whether or not anyone listens.
    connect(&host, &jobHost::turned, this,
            [&server](const QString &type, const QJsonObject &payload) {
                server.push(hostApi::eventMessage(type, payload), pushChannel::kind::event);
            });
    // The page asks the user while a request waits, and stops asking once it is answered; an app
    // with a key of its own hears nothing of the others.
    connect(
        &requests, &appKeyRequests::requested, this,
        [&server](const QString &id, const QString &app, const QString &address, bool replaces) {
            // Both of these messages carry the request's id, which ties the later decision to the
            // request the page is showing.
            server.push(hostApi::eventMessage(QStringLiteral("AppKeyRequested"),
                                              {{QStringLiteral("id"), id},
                                               {QStringLiteral("app"), app},
                                               {QStringLiteral("address"), address},
                                               {QStringLiteral("replaces"), replaces}}),
                        pushChannel::kind::managers);
        });
    connect(&requests, &appKeyRequests::decided, this,
            [&server](const QString &id, const QString &app, const QString &outcome) {
                server.push(hostApi::eventMessage(QStringLiteral("AppKeyDecided"),
                                                  {{QStringLiteral("id"), id},
                                                   {QStringLiteral("app"), app},
                                                   {QStringLiteral("outcome"), outcome}}),
                            pushChannel::kind::managers);
            });
    // Ticks arrive every tickMilliseconds, 1000 ms, while this object lives. The lambdas hold api
    // and server by reference, so both must outlive it.
    ticks.start(tickMilliseconds);
}
