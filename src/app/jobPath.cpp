// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/jobPath.h"

QString chooseJobPath(int argumentCount, const QString &homeFolder) {
    // Only the count decides; the arguments' text is never read. homeFolder is joined with a
    // forward slash on every system.
    if (argumentCount == 3) {
        return homeFolder + QStringLiteral("/AppData/Local/cura/temp.gcode");
    }
    return homeFolder + QStringLiteral("/.cura/Vantok/temp.gcode");
}
