// SPDX-License-Identifier: GPL-3.0-or-later
#include "notify/secretFile.h"

#include <QFile>

#include <sys/stat.h>

bool secretFile::check(const QString &path, const QString &what, QString &error) {
    struct stat facts {};
    // stat follows symlinks, so a link to a regular file passes. Anything else, a directory for
    // instance, fails here.
    if (::stat(QFile::encodeName(path).constData(), &facts) != 0 || !S_ISREG(facts.st_mode)) {
        error = QStringLiteral("%1 %2 does not exist or is not a file").arg(what, path);
        return false;
    }
    // Any group or other bit, whether read, write or execute, rejects the file. Modes 0640 and
    // 0604 fail, while 0600 and 0400 pass.
    if ((facts.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        error = QStringLiteral("%1 %2 holds passwords and other users can read or change it: "
                               "`chmod 600 %2`, then start again")
                    .arg(what, path);
        return false;
    }
    // Opening proves this process can read the file. QFile closes it when file goes out of scope.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1 %2: %3").arg(what, path, file.errorString());
        return false;
    }
    return true;
}
