// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

// "what path: the system's reason", from errno as the failed call left it.
QString systemError(const QString &what, const QString &path);
