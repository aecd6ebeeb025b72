// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

// The job name usbprint-send asks for: the first non-empty of the --name option, the base name
// of the slicer's output name ($SLIC3R_PP_OUTPUT_NAME) and the base name of the job file. The
// job makes it announceable.
QString chooseJobName(const QString &nameOption, const QString &slicerOutputName,
                      const QString &jobFile);
