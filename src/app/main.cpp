// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/jobPath.h"
#include "ui/sendDataWidget.h"

#include <QApplication>
#include <QDir>

int main(int argc, char *argv[]) {
    // QApplication removes its own options and lowers argc to match.
    QApplication app(argc, argv);
    sendDataWidget window;
    window.setJobPath(chooseJobPath(argc, QDir::homePath()));
    window.show();
    return app.exec();
}
