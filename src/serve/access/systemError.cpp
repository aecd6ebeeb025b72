// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/access/systemError.h"

#include <cerrno>
#include <cstring>

// QString::arg with several strings fills every placeholder in one pass, so a %1 inside path or
// inside the system's text is left as it stands.
QString systemError(const QString &what, const QString &path) {
    return QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(strerror(errno)));
}
