// SPDX-License-Identifier: GPL-3.0-or-later
#include "desktop/desktopBus.h"
#include "desktop/desktopPrompt.h"
#include "desktop/networkAdvert.h"
#include "link/printerWatcher.h"
#include "notify/appriseNotifier.h"
#include "notify/mqttPublisher.h"
#include "posix/stopSignals.h"
#include "serve/access/apiKey.h"
#include "serve/access/appKeyRequests.h"
#include "serve/access/appKeys.h"
#include "serve/access/requestGate.h"
#include "serve/access/sessionStore.h"
#include "serve/api/appKeyApi.h"
#include "serve/api/hostApi.h"
#include "serve/api/pushFeed.h"
#include "serve/host/jobHost.h"
#include "serve/net/httpServer.h"
#include "serve/net/listenSockets.h"
#include "serve/net/requestLog.h"
#include "serve/program/appKeyPrompt.h"
#include "serve/program/serveOptions.h"
#include "serve/reach/hostAdvert.h"
#include "serve/reach/pairingCode.h"
#include "serve/store/jobLibrary.h"

#include <QCoreApplication>
#include <QSysInfo>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

QtMessageHandler qtHandler = nullptr;

// The worker's debug lines are the window program's diagnostics, not this program's output.
void dropDebugMessages(QtMsgType type, const QMessageLogContext &context, const QString &text) {
    if (type != QtDebugMsg) {
        qtHandler(type, context, text);
    }
}

// The page's addresses and the first one's QR code, to stdout alone: they hold the key.
int pair(const serveOptions &options) {
    // Each failure in pair returns 2, the same code the server uses when it cannot listen or keep
    // its key; resolve only works out the addresses, so a pairing run never binds the port.
    QString error;
    const std::vector<sockaddr_storage> listening =
        listenSockets::resolve(options.listen, options.port, error);
    if (listening.empty()) {
        requestLog::message(error);
        return 2;
    }
    // The key is made when missing, so --pair works on a machine where no server has run yet.
    apiKey key;
    if (!key.loadOrCreate(apiKey::defaultPath(), error)) {
        requestLog::message(error);
        return 2;
    }
    // Every resolved address can give one page address with the key in it; an empty list means
    // none of them is one a browser can reach.
    const QStringList urls = pairingCode::urls(listening, QSysInfo::machineHostName(), key.text());
    if (urls.isEmpty()) {
        requestLog::message(
            QStringLiteral("%1 has no address that a browser can reach").arg(options.listen));
        return 2;
    }
    // Colour only where a terminal shows it; NO_COLOR and a dumb terminal get the plain form.
    const bool terminal = isatty(STDOUT_FILENO) && qEnvironmentVariableIsEmpty("NO_COLOR") &&
                          qgetenv("TERM") != "dumb";
    // Only the first address is drawn as a QR code; the others are printed as text.
    const QString code = pairingCode::qrText(
        urls.front().toUtf8(), terminal ? pairingCode::ink::coloured : pairingCode::ink::plain);
    if (code.isEmpty()) {
        requestLog::message(QStringLiteral("cannot draw the page's address as a QR code"));
        return 2;
    }
    // The output is the addresses one per line, a blank line, then the QR drawing. The exit code
    // is 0 only when the flush succeeds, so a closed pipe or a full disk gives 2.
    fputs((urls.join(QLatin1Char('\n')) + QStringLiteral("\n\n") + code).toUtf8().constData(),
          stdout);
    return fflush(stdout) == 0 ? 0 : 2;
}

// A date that was never set is invalid and reads "never"; any other date is written as ISO 8601 in
// UTC.
QString dateText(const QDateTime &date) {
    return date.isValid() ? date.toUTC().toString(Qt::ISODate) : QStringLiteral("never");
}

// --keys and --revoke: the apps' keys file alone, never a key.
int manageApps(const serveOptions &options) {
    // The apps' keys file is the only thing loaded here, so --keys and --revoke never read or
    // create the API key.
    appKeys apps(appKeys::defaultPath());
    QString error;
    if (!apps.load(error)) {
        requestLog::message(error);
        return 2;
    }
    // Revoking gives 0 on success. A failure with an empty error means no app has that name, which
    // is a usage error and gives 1 with a hint. A failure with an error text is trouble with the
    // file and gives 2.
    if (options.what == serveOptions::mode::revoke) {
        if (apps.revoke(options.app, error)) {
            return 0;
        }
        requestLog::message(error.isEmpty() ? QStringLiteral("no app named \"%1\" has a key; "
                                                             "`usbprint-serve --keys` lists them")
                                                  .arg(options.app)
                                            : error);
        return error.isEmpty() ? 1 : 2;
    }
    // Each app becomes one tab-separated line: its name, when it was allowed and when it last used
    // its key. With no apps nothing is printed and the exit code is still 0.
    QString listing;
    for (const appKeys::app &app : apps.list()) {
        listing += QStringLiteral("%1\tallowed %2\tlast used %3\n")
                       .arg(app.name, dateText(app.allowed), dateText(app.lastUsed));
    }
    fputs(listing.toUtf8().constData(), stdout);
    return fflush(stdout) == 0 ? 0 : 2;
}

} // namespace

int main(int argc, char *argv[]) {
    // The application name stays the binary's: the printer lock names it.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(USBPRINT_VERSION));
    // The previous handler is kept in qtHandler before any message can arrive, because
    // dropDebugMessages forwards to it.
    qtHandler = qInstallMessageHandler(dropDebugMessages);

    // Help, version, invalid arguments, --pair, --keys and --revoke all return inside this switch,
    // so only --show-key and a real serve go on to read the API key.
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
    case serveOptions::mode::pair:
        return pair(options);
    case serveOptions::mode::keys:
    case serveOptions::mode::revoke:
        return manageApps(options);
    case serveOptions::mode::showKey:
    case serveOptions::mode::serve:
        break;
    }

    // Loading the key after the switch means help, version and a usage error never create a key
    // file.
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

    // The services that tell the user wherever they are: their secrets are checked before
    // anything starts.
    QString notifyConfig;
    // A failure here, such as a configuration that others can read, exits 2 before any socket is
    // opened. notifyConfig stays empty when there is no configuration, and then no notifier is
    // made further down.
    if (!appriseNotifier::configFor(options.notify, notifyConfig, error)) {
        requestLog::message(error);
        return 2;
    }
    // The settings are filled in even without --mqtt, but a publisher is only made and checked
    // when a broker URL was given.
    mqttPublisher::settings broker;
    broker.broker = QUrl(options.mqtt, QUrl::StrictMode);
    broker.caFile = options.mqttCa;
    broker.credentials = mqttPublisher::defaultCredentials();
    broker.prefix = options.mqttPrefix;
    broker.version = QStringLiteral(USBPRINT_VERSION);
    std::unique_ptr<mqttPublisher> mqtt;
    if (!options.mqtt.isEmpty()) {
        mqtt = std::make_unique<mqttPublisher>(broker);
        if (!mqtt->prepare(error)) {
            requestLog::message(error);
            return 2;
        }
    }

    // The jobs folder is prepared before listening, and uploads left half-received by an earlier
    // run are removed and counted in the log.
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
    // The sockets are opened now but handed to the server only at start, after every route and
    // handler exists.
    if (!sockets.open(options.listen, options.port, error)) {
        requestLog::message(error);
        return 2;
    }
    // The loopback rules follow what is bound, not how it was named.
    const std::vector<sockaddr_storage> bound = sockets.addresses();
    // The rest of the program reads the loopback flag: the gate's host rules, the warning, the
    // page address and the network advert all depend on it.
    const bool loopback = listenSockets::loopbackOnly(bound);
    appKeys apps(appKeys::defaultPath());
    if (!apps.load(error)) {
        requestLog::message(error);
        return 2;
    }
    // A key revoked by `usbprint-serve --revoke` is refused within 2 s; the apps' last uses are
    // written at most once a minute, not on every request.
    // The sessions of a revoked app's key go with it.
    sessionStore sessions;
    // Every second the apps file is reloaded when it has changed, and the session store keeps only
    // the apps still listed. An app revoked from another process therefore loses its key and its
    // sessions within about a second.
    QTimer reload;
    QObject::connect(&reload, &QTimer::timeout, [&apps, &sessions] {
        apps.reloadIfChanged();
        QStringList names;
        for (const appKeys::app &known : apps.list()) {
            names.append(known.name);
        }
        sessions.keepApps(names);
    });
    reload.start(1000);
    // Last-use times are saved once a minute, and a failed save is only logged. A final save after
    // the event loop writes what came after the last tick.
    QTimer uses;
    QObject::connect(&uses, &QTimer::timeout, [&apps] {
        QString why;
        if (!apps.saveUses(why)) {
            requestLog::message(why);
        }
    });
    uses.start(60 * 1000);
    // The gate gets the key, the names a request may use in its Host header (the machine's name,
    // each --host-name and the loopback flag) and the apps' keys.
    const requestGate gate(key, {QSysInfo::machineHostName(), options.hostNames, loopback}, &apps);
    printerWatcher watcher;
    watcher.start();
    // The watcher is started first, and the host is given the --printer choice together with it.
    jobHost host(options.printer, watcher);
    appKeyRequests requests(apps);
    appKeyApi appRoutes(requests, apps);
    hostApi api(host, library, sessions, &appRoutes);
    // The request handler needs the server, which does not exist while it is being built. The
    // pointer is set right after construction and before start, so no request can reach a null
    // pointer; moving start above that line would break this.
    httpServer *serverPointer = nullptr;
    httpServer server(
        gate, library, sessions, &host, [&api, &serverPointer](const httpRequest &request) {
            // A plain request is answered at once. An upload answers later through the callback,
            // which captures the request's id by value because the request itself may be gone by
            // then.
            if (!request.upload) {
                serverPointer->answer(request.id, api.answer(request));
                return;
            }
            api.upload(request, [&serverPointer, id = request.id](const httpAnswer &what) {
                serverPointer->answer(id, what);
            });
        });
    serverPointer = &server;
    const pushFeed feed(api, host, server, requests);
    // take hands the opened sockets to the server; if it cannot start, the program exits 2.
    if (!server.start(sockets.take(), error)) {
        requestLog::message(error);
        return 2;
    }
    // Beyond loopback the warning names the --listen value, and the lines after it name each
    // address actually bound.
    if (!loopback) {
        requestLog::message(QStringLiteral("listening on %1, not on this machine alone: the API "
                                           "key is the only guard, and the traffic is plain "
                                           "HTTP that others on the network can read")
                                .arg(options.listen));
    }
    for (const sockaddr_storage &address : bound) {
        requestLog::message(QStringLiteral("listening on %1").arg(listenSockets::url(address)));
    }

    // The page's address for the messages and Home Assistant, where others can reach it; never
    // with the key.
    QString page;
    // The page address is only worked out when others can reach the server. It is built with an
    // empty key, and any fragment is removed, so no key reaches the messages or the broker.
    if (!loopback) {
        const QStringList urls = pairingCode::urls(bound, QSysInfo::machineHostName(), {});
        if (!urls.isEmpty()) {
            page = QUrl(urls.front()).adjusted(QUrl::RemoveFragment).toString();
        }
    }
    std::unique_ptr<appriseNotifier> notifier;
    if (!notifyConfig.isEmpty()) {
        notifier = std::make_unique<appriseNotifier>(notifyConfig);
        QObject::connect(notifier.get(), &appriseNotifier::trouble, &requestLog::message);
        requestLog::message(
            QStringLiteral("notifications through apprise with %1").arg(notifyConfig));
    }
    // The state is published every 250 ms, on each turn of the host, and once right away, so the
    // broker has a state before the first tick.
    QTimer stateTicks;
    if (mqtt) {
        mqtt->setPage(page);
        QObject::connect(mqtt.get(), &mqttPublisher::trouble, &requestLog::message);
        const auto noteState = [&mqtt, &host] { mqtt->noteState(host.status(), host.job()); };
        QObject::connect(&stateTicks, &QTimer::timeout, noteState);
        QObject::connect(&host, &jobHost::turned, mqtt.get(), noteState);
        stateTicks.start(250);
        noteState();
    }
    // The API is told which notification channels exist.
    api.setTold(bool(notifier), bool(mqtt));
    // Each event gets the page address added to it and goes to every channel that exists; the page
    // is captured by value, so the lambda outlives nothing it needs.
    const auto tell = [&notifier, &mqtt, page](printEvent event) {
        event.page = page;
        if (notifier) {
            notifier->tell(event);
        }
        if (mqtt) {
            mqtt->tell(event);
        }
    };
    QObject::connect(&host.events(), &sessionEvents::happened, tell);
    // An app's request for a key becomes an appRequest event carrying the app's name, its address
    // and the printer's serial number at that moment.
    QObject::connect(&requests, &appKeyRequests::requested,
                     [tell, &host](const QString &, const QString &app, const QString &address) {
                         printEvent event;
                         event.what = printEvent::kind::appRequest;
                         event.app = app;
                         event.address = address;
                         event.serial = host.status().serial;
                         tell(event);
                     });

    // The desktop asks about each app's request too, where its notifications have buttons.
    desktopBus bus;
    desktopPrompt prompt(bus);
    const appKeyPrompt asking(requests, prompt);

    // Slicers and farm managers find the host on the network; never on loopback, and like the
    // desktop's services an extra that changes nothing when Avahi is missing.
    std::unique_ptr<networkAdvert> advert;
    // The advert is only made when forListening gives a service; a loopback-only server gets none.
    if (const auto service = hostAdvert::forListening(bound, options.port, options.printer,
                                                      QSysInfo::machineHostName())) {
        advert = std::make_unique<networkAdvert>(bus, *service);
        QObject::connect(advert.get(), &networkAdvert::published, [](const QString &name) {
            requestLog::message(
                QStringLiteral("found on the network as \"%1\" (_octoprint._tcp)").arg(name));
        });
        QObject::connect(advert.get(), &networkAdvert::failed, [](const QString &why) {
            requestLog::message(QStringLiteral("not advertised on the network: %1").arg(why));
        });
    }

    stopSignals stops;
    // The handler runs in the host's context and stops the host before the server. The process
    // does not exit here; it exits once the host reports that it has stopped.
    QObject::connect(&stops, &stopSignals::received, &host, [&server, &host] {
        // The printer's job ends as a close ends it, first, so that nothing on the loop's thread
        // can hold it up; then no new request and no upload half-kept.
        host.shutdown();
        server.stop();
    });
    // The end waits for the broker's goodbye and for the messages under way, each bounded.
    bool hostStopped = false;
    bool brokerLeft = !mqtt;
    const auto exitWhenDone = [&hostStopped, &brokerLeft, &notifier] {
        if (hostStopped && brokerLeft && (!notifier || notifier->running() == 0)) {
            QCoreApplication::exit(0);
        }
    };
    if (notifier) {
        QObject::connect(notifier.get(), &appriseNotifier::idle, exitWhenDone);
    }
    if (mqtt) {
        QObject::connect(mqtt.get(), &mqttPublisher::stopped, [&brokerLeft, exitWhenDone] {
            brokerLeft = true;
            exitWhenDone();
        });
    }
    // When the host stops, the state ticks stop first so nothing is published after the broker has
    // been asked to stop.
    QObject::connect(&host, &jobHost::stopped, &app,
                     [&hostStopped, &mqtt, &stateTicks, exitWhenDone] {
                         hostStopped = true;
                         stateTicks.stop();
                         if (mqtt) {
                             mqtt->stop();
                         }
                         exitWhenDone();
                     });
    // exec returns 0 when exitWhenDone ends the loop, and the last-use times are saved once more
    // after it.
    const int code = app.exec();
    if (!apps.saveUses(error)) {
        requestLog::message(error);
    }
    return code;
}
