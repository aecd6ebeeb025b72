// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/jobName.h"

#include <QFileInfo>

QString chooseJobName(const QString &nameOption, const QString &slicerOutputName,
                      const QString &jobFile) {
    QString name = nameOption;
    if (name.isEmpty()) {
        // fileName keeps what follows the last slash, so "/tmp/x/part.gcode" gives "part.gcode". A
        // value ending in a slash gives an empty name and falls through to the next choice.
        name = QFileInfo(slicerOutputName).fileName();
    }
    if (name.isEmpty()) {
        name = QFileInfo(jobFile).fileName();
    }
    return name;
}
