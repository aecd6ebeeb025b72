// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/startup.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// main prints this when no display is found before Qt starts, and guardedHandler prints it when
// construction hits a fatal message.
const char noDisplayMessage[] =
    "usbprint: no display to show the window on; on a terminal, send the job with usbprint-send\n";

namespace {

const char helpText[] =
    "Usage: usbprint [ARGUMENT...]\n"
    "Sends the sliced job temp.gcode to the USB printer 0483:5710 and shows the state of the\n"
    "print in a window. Press OK to send.\n"
    "\n"
    "Only the number of arguments matters: exactly two take the job from\n"
    "~/AppData/Local/cura/temp.gcode, any other number from ~/.cura/Vantok/temp.gcode.\n"
    "Each send is logged in printLog.txt in the working folder.\n"
    "\n"
    "  --help       show this text\n"
    "  --version    show the version\n"
    "\n"
    "Without a display, or from a script, use usbprint-send.\n";

// The handler that was in place before beginGuardedStart. endGuardedStart puts it back.
QtMessageHandler previousHandler = nullptr;
struct HeldMessage {
    QtMsgType type;
    QString text;
};
// Non-fatal messages from the application's construction, kept in the order they arrived until
// endGuardedStart replays them.
QList<HeldMessage> heldMessages;

void guardedHandler(QtMsgType type, const QMessageLogContext &context, const QString &text) {
    // _Exit skips atexit handlers and static destructors and ends with code 1 instead of Qt's
    // abort. Held messages are dropped without being printed.
    if (type == QtFatalMsg) {
        // No platform plugin could reach a display; whatever was said before it is the same story.
        std::fputs(noDisplayMessage, stderr);
        std::fflush(stderr);
        std::_Exit(1);
    }
    Q_UNUSED(context)
    heldMessages.append({type, text});
}

} // namespace

int answerInfoOption(int argc, char **argv) {
    // A single argument is checked. "--help --version", or --help next to any other argument,
    // falls through to -1.
    if (argc != 2) {
        return -1;
    }
    if (std::strcmp(argv[1], "--help") == 0) {
        std::fputs(helpText, stdout);
        return 0;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("usbprint %s\n", USBPRINT_VERSION);
        return 0;
    }
    return -1;
}

bool displayAvailable(int argc, char **argv) {
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    // On Unix other than macOS, a platform option anywhere on the command line settles it without
    // looking at the environment.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) {
            return true;
        }
    }
    // Any one of the three variables being non-empty is enough. A variable that is set but empty
    // counts as absent.
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ||
           !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
#else
    // On other systems a display is always assumed.
    Q_UNUSED(argc)
    Q_UNUSED(argv)
    return true;
#endif
}

void beginGuardedStart() {
    // Must be paired with endGuardedStart, which restores the handler saved here.
    previousHandler = qInstallMessageHandler(guardedHandler);
}

void endGuardedStart() {
    // The handler is restored before the replay, so held messages pass through it and are not held
    // again.
    qInstallMessageHandler(previousHandler);
    const QMessageLogContext context;
    for (const HeldMessage &message : qAsConst(heldMessages)) {
        // Replayed with an empty context, so the file, line and function of each message are lost.
        qt_message_output(message.type, context, message.text);
    }
    heldMessages.clear();
}
