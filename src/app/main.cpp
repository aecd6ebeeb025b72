// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/jobPath.h"
#include "app/startup.h"
#include "ui/sendDataWidget.h"

#include <QApplication>
#include <QDir>

#include <cstdio>

int main(int argc, char *argv[]) {
    const int answered = answerInfoOption(argc, argv);
    if (answered >= 0) {
        return answered;
    }
    if (!displayAvailable(argc, argv)) {
        std::fputs(noDisplayMessage, stderr);
        return 1;
    }
    beginGuardedStart();
    // QApplication removes its own options and lowers argc to match.
    QApplication app(argc, argv);
    endGuardedStart();
    // Lets the compositor and the notification server match the window to its desktop entry.
    QGuiApplication::setDesktopFileName(QStringLiteral("usbprint"));
    sendDataWidget window;
    window.setJobPath(chooseJobPath(argc, QDir::homePath()));
    window.show();
    return app.exec();
}
