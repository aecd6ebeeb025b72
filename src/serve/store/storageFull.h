// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

// The jobs folder out of room, as every upload's refusal says it: before the body (too little
// free for it) or while it goes to disk.
namespace storageFull {
constexpr int status = 507; // Insufficient Storage
// Whether a failed write's errno means there is no room left.
bool means(int error);
QString reason();
QString reason(qint64 freeBytes);
} // namespace storageFull
