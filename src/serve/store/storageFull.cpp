// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/store/storageFull.h"

#include <cerrno>

bool storageFull::means(int error) {
    // ENOSPC means the device is out of space and EDQUOT means a disk quota is used up; both are
    // answered with status 507.
    return error == ENOSPC || error == EDQUOT;
}

QString storageFull::reason() {
    return QStringLiteral("Insufficient storage: the jobs folder is full");
}

QString storageFull::reason(qint64 freeBytes) {
    return QStringLiteral("Insufficient storage: %1 bytes free in the jobs folder").arg(freeBytes);
}
