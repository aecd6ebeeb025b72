// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

// The job name the printer is told: the first non-empty of the --name option, the base name of
// the slicer's output name ($SLIC3R_PP_OUTPUT_NAME) and the base name of the job file, made
// announceable.
QString chooseJobName(const QString &nameOption, const QString &slicerOutputName,
                      const QString &jobFile);

// The name with each space, control character and character that GBK cannot encode replaced by
// "_": the announcement is split at spaces and sent in GBK.
QString announceableName(const QString &name);
