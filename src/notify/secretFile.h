// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

// A file of the user's that holds passwords: usable only when no other user can read or change
// it.
class secretFile {
public:
    // what names the file for the user, e.g. "the Apprise configuration". false with error set,
    // naming the file and the fix, when it is missing, unreadable or open to others.
    static bool check(const QString &path, const QString &what, QString &error);
};
