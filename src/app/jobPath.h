// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

// Where the slicer left the job: exactly two arguments after the program name select the
// first location, any other count the second. argumentCount includes the program name.
QString chooseJobPath(int argumentCount, const QString &homeFolder);
