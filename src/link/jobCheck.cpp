// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/jobCheck.h"

#include <QFileInfo>

#include <limits>

jobCheck checkJob(const QString &path, qint64 &size) {
    const QFileInfo info(path);
    size = info.exists() ? info.size() : 0;
    if (!info.exists()) {
        return jobCheck::missing;
    }
    if (size == 0) {
        return jobCheck::empty;
    }
    if (size > qint64(std::numeric_limits<quint32>::max())) {
        return jobCheck::tooLarge;
    }
    return jobCheck::ready;
}
