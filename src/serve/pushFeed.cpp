// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/pushFeed.h"

#include "serve/hostApi.h"
#include "serve/httpServer.h"
#include "serve/jobHost.h"

pushFeed::pushFeed(hostApi &api, jobHost &host, httpServer &server, QObject *parent)
    : QObject(parent) {
    // On each tick the current message is pushed, but only while the server has listeners.
    connect(&ticks, &QTimer::timeout, this, [&api, &server] {
        // Only for someone who listens.
        if (server.hasListeners()) {
            server.push(api.currentMessage(), true);
        }
    });
    // Each turn of the host is pushed as an event message at once, without waiting for a tick.
    connect(&host, &jobHost::turned, this,
            [&server](const QString &type, const QJsonObject &payload) {
                server.push(hostApi::eventMessage(type, payload), false);
            });
    ticks.start(tickMilliseconds);
}
