// SPDX-License-Identifier: GPL-3.0-or-later
#include "desktop/desktopBus.h"
#include "desktop/networkAdvert.h"
#include "link/printerWatcher.h"
#include "posix/stopSignals.h"
#include "serve/apiKey.h"
#include "serve/hostAdvert.h"
#include "serve/hostApi.h"
#include "serve/httpServer.h"
#include "serve/jobHost.h"
#include "serve/jobLibrary.h"
#include "serve/listenSockets.h"
#include "serve/pushFeed.h"
#include "serve/requestGate.h"
#include "serve/requestLog.h"
#include "serve/serveOptions.h"
#include "serve/sessionStore.h"

#include <QCoreApplication>
#include <QSysInfo>

#include <cstdio>
#include <memory>

namespace {

QtMessageHandler qtHandler = nullptr;

// The worker's debug lines are the window program's diagnostics, not this program's output.
void dropDebugMessages(QtMsgType type, const QMessageLogContext &context, const QString &text) {
    if (type != QtDebugMsg) {
        qtHandler(type, context, text);
    }
}

} // namespace

int main(int argc, char *argv[]) {
    // The application name stays the binary's: the printer lock names it.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(USBPRINT_VERSION));
    qtHandler = qInstallMessageHandler(dropDebugMessages);

    const serveOptions options = serveOptions::parse(app.arguments());
    switch (options.what) {
    case serveOptions::mode::help:
        fputs(serveOptions::helpText().toLocal8Bit().constData(), stdout);
        return 0;
    case serveOptions::mode::version:
        fputs("usbprint-serve " USBPRINT_VERSION "\n", stdout);
        return 0;
    case serveOptions::mode::invalid:
        requestLog::message(options.error + QStringLiteral("; see `usbprint-serve --help`"));
        return 1;
    case serveOptions::mode::showKey:
    case serveOptions::mode::serve:
        break;
    }

    apiKey key;
    QString error;
    if (!key.loadOrCreate(apiKey::defaultPath(), error)) {
        requestLog::message(error);
        return 2;
    }
    if (options.what == serveOptions::mode::showKey) {
        fputs((key.text() + '\n').constData(), stdout);
        return 0;
    }

    const jobLibrary library(jobLibrary::defaultFolder());
    if (!library.prepare(error)) {
        requestLog::message(error);
        return 2;
    }
    if (const int removed = library.removeLeftovers()) {
        requestLog::message(
            QStringLiteral("removed %1 unfinished upload(s) left in the jobs folder "
                           "by a server that stopped during a receive")
                .arg(removed));
    }
    listenSockets sockets;
    if (!sockets.open(options.listen, options.port, error)) {
        requestLog::message(error);
        return 2;
    }
    // The loopback rules follow what is bound, not how it was named.
    const std::vector<sockaddr_storage> bound = sockets.addresses();
    const bool loopback = listenSockets::loopbackOnly(bound);
    const requestGate gate(key, loopback);
    printerWatcher watcher;
    watcher.start();
    jobHost host(options.printer, watcher);
    sessionStore sessions;
    hostApi api(host, library, sessions);
    httpServer *serverPointer = nullptr;
    httpServer server(
        gate, library, sessions, &host, [&api, &serverPointer](const httpRequest &request) {
            if (!request.upload) {
                serverPointer->answer(request.id, api.answer(request));
                return;
            }
            api.upload(request, [&serverPointer, id = request.id](const httpAnswer &what) {
                serverPointer->answer(id, what);
            });
        });
    serverPointer = &server;
    const pushFeed feed(api, host, server);
    if (!server.start(sockets.take(), error)) {
        requestLog::message(error);
        return 2;
    }
    if (!loopback) {
        requestLog::message(QStringLiteral("listening on %1, not on this machine alone: the API "
                                           "key is the only guard, and the traffic is plain "
                                           "HTTP that others on the network can read")
                                .arg(options.listen));
    }
    for (const sockaddr_storage &address : bound) {
        requestLog::message(QStringLiteral("listening on %1").arg(listenSockets::url(address)));
    }

    // Slicers and farm managers find the host on the network; never on loopback, and like the
    // desktop's services an extra that changes nothing when Avahi is missing. The advert goes
    // before its bus.
    std::unique_ptr<desktopBus> bus;
    std::unique_ptr<networkAdvert> advert;
    if (const auto service = hostAdvert::forListening(bound, options.port, options.printer,
                                                      QSysInfo::machineHostName())) {
        bus = std::make_unique<desktopBus>();
        advert = std::make_unique<networkAdvert>(*bus, *service);
        QObject::connect(advert.get(), &networkAdvert::published, [](const QString &name) {
            requestLog::message(
                QStringLiteral("found on the network as \"%1\" (_octoprint._tcp)").arg(name));
        });
        QObject::connect(advert.get(), &networkAdvert::failed, [](const QString &why) {
            requestLog::message(QStringLiteral("not advertised on the network: %1").arg(why));
        });
    }

    stopSignals stops;
    QObject::connect(&stops, &stopSignals::received, &host, [&server, &host] {
        // The printer's job ends as a close ends it, first, so that nothing on the loop's thread
        // can hold it up; then no new request and no upload half-kept.
        host.shutdown();
        server.stop();
    });
    QObject::connect(&host, &jobHost::stopped, &app, [] { QCoreApplication::exit(0); });
    return app.exec();
}
