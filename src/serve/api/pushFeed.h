// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QTimer>

class appKeyRequests;
class hostApi;
class httpServer;
class jobHost;

// The main thread's side of the push channel: the state once a second, the job's turns and the
// apps' requests for a key as they come and go, as the routes describe them, handed to the
// server's loop.
class pushFeed : public QObject {
    Q_OBJECT
public:
    pushFeed(hostApi &api, jobHost &host, httpServer &server, appKeyRequests &requests,
             QObject *parent = nullptr);

    static constexpr int tickMilliseconds = 1000;

private:
    QTimer ticks;
};
