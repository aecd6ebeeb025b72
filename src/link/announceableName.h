// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

// The name with each space, control character and character that GBK cannot encode replaced by
// "_": the printer splits its announcement at spaces and reads it in GBK.
QString announceableName(const QString &name);
