// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QMetaType>
#include <QString>

// How a job file looks before the printer hears of it. An empty job would be reported as a
// finished print; one of 4 GiB or more does not fit the announcement's 32-bit size.
enum class jobCheck { ready, missing, unreadable, empty, tooLarge };

// The largest job the announcement can name, in bytes: 4 GiB less one.
constexpr qint64 largestJob = 0xffffffffLL;

// Looks at the file at path; size receives its size in bytes (0 when missing or unreadable).
jobCheck checkJob(const QString &path, qint64 &size);

Q_DECLARE_METATYPE(jobCheck)
