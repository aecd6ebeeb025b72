// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/announceableName.h"

#include <QTextCodec>
#include <QVector>

QString announceableName(const QString &name) {
    static QTextCodec *const gbk = QTextCodec::codecForName("GBK");
    QString result;
    // Code point by code point, so a character outside the BMP becomes one "_"; a broken
    // surrogate arrives here as U+FFFD, which GBK lacks.
    for (const uint point : name.toUcs4()) {
        const QString character = QString::fromUcs4(&point, 1);
        const bool kept = !QChar::isSpace(point) &&
                          QChar::category(point) != QChar::Other_Control && gbk &&
                          gbk->canEncode(character);
        result += kept ? character : QStringLiteral("_");
    }
    return result;
}
