// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/commandLine.h"
#include "cli/exitCode.h"
#include "cli/listCommand.h"
#include "cli/printerSession.h"
#include "cli/terminalReporter.h"
#include "notify/appriseNotifier.h"
#include "posix/stopSignals.h"

#include <QCoreApplication>
#include <QFile>
#include <QTimer>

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

} // namespace

int main(int argc, char *argv[]) {
    // The application name stays the binary's: the printer lock compares the two.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(USBPRINT_VERSION));
    qtHandler = qInstallMessageHandler(dropDebugMessages);

    QFile out;
    QFile errors;
    out.open(stdout, QIODevice::WriteOnly | QIODevice::Unbuffered);
    errors.open(stderr, QIODevice::WriteOnly | QIODevice::Unbuffered);
    const commandLine options = commandLine::parse(app.arguments().mid(1));
    const terminalReporter::style style = options.quiet ? terminalReporter::style::quiet
                                          : isatty(STDERR_FILENO)
                                              ? terminalReporter::style::terminal
                                              : terminalReporter::style::plain;
    terminalReporter reporter(errors, style);

    switch (options.what) {
    case commandLine::mode::help:
        out.write(commandLine::helpText().toLocal8Bit());
        return exitCode::sent;
    case commandLine::mode::version:
        out.write("usbprint-send " USBPRINT_VERSION "\n");
        return exitCode::sent;
    case commandLine::mode::invalid:
        reporter.message(options.error + QStringLiteral("; see `usbprint-send --help`"));
        return exitCode::usage;
    case commandLine::mode::list:
        return listPrinters(out, reporter);
    case commandLine::mode::send:
    case commandLine::mode::status:
        break;
    }

    // The Apprise configuration holds secrets: one that others can read stops the job before
    // the printer hears of it.
    QString notifyConfig;
    QString error;
    if (options.what == commandLine::mode::send &&
        !appriseNotifier::configFor(options.notify, notifyConfig, error)) {
        reporter.message(error);
        // Its own code: the printer was never contacted.
        return exitCode::printer;
    }
    std::unique_ptr<appriseNotifier> notifier;
    if (!notifyConfig.isEmpty()) {
        notifier = std::make_unique<appriseNotifier>(notifyConfig);
        QObject::connect(notifier.get(), &appriseNotifier::trouble,
                         [&reporter](const QString &line) { reporter.message(line); });
    }

    printerSession session(options, reporter, out);
    if (notifier) {
        QObject::connect(&session.events(), &sessionEvents::happened, notifier.get(),
                         &appriseNotifier::tell);
    }
    stopSignals stops;
    QObject::connect(&stops, &stopSignals::received, &session, &printerSession::stop);
    // The message under way goes before the program does, within its deadline.
    QObject::connect(&session, &printerSession::finished, &app, [&notifier](int code) {
        if (!notifier || notifier->running() == 0) {
            QCoreApplication::exit(code);
            return;
        }
        QObject::connect(notifier.get(), &appriseNotifier::idle,
                         [code] { QCoreApplication::exit(code); });
    });
    // Started from the loop, so an end at once still reaches a running loop.
    QTimer::singleShot(0, &session, &printerSession::start);
    return app.exec();
}
