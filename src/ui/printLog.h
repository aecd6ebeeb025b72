// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

// Appends line + CR LF to printLog.txt in the working folder, in the locale codec. A log that
// cannot be written is skipped silently: it must never stop a send.
void appendPrintLog(QString line);
