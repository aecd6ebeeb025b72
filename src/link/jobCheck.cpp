// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/jobCheck.h"

#include <QFileInfo>

jobCheck checkJob(const QString &path, qint64 &size) {
    const QFileInfo info(path);
    // Set first, so every early return leaves size at 0.
    size = 0;
    if (!info.exists()) {
        return jobCheck::missing;
    }
    if (info.isDir() || !info.isReadable()) {
        return jobCheck::unreadable;
    }
    size = info.size();
    if (size == 0) {
        return jobCheck::empty;
    }
    // largestJob itself still passes; only sizes above it are refused.
    if (size > largestJob) {
        return jobCheck::tooLarge;
    }
    return jobCheck::ready;
}
