// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

class QIODevice;

// How much of each end of a job is read. Slicers write their estimate into a header at the top,
// or at the end just before the settings they append there (tens of KB at most).
constexpr qint64 printEstimateWindow = 256 * 1024;

// The slicer's estimate of the print time in seconds, or -1 when the job names none (or names
// one that does not parse). Only the first and last printEstimateWindow bytes are read, so a
// job of 4 GiB costs no more than a small one.
qint64 readPrintEstimate(const QString &path);

// The same from a random-access device open for reading; its position is left where it was.
qint64 readPrintEstimate(QIODevice &job);
