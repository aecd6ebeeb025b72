// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/printLog.h"

#include <QFile>
#include <QTextCodec>

void appendPrintLog(QString line) {
    line += QStringLiteral("\r\n");
    const QByteArray bytes = QTextCodec::codecForLocale()->fromUnicode(line);
    QFile file(QStringLiteral("printLog.txt"));
    // Unbuffered append: each line reaches the file in one write, so lines from two
    // instances sharing the folder never interleave.
    if (file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
        file.write(bytes);
    }
    file.close();
}
