// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/wire/yesWord.h"

#include <QString>

bool isYes(const QJsonValue &value) {
    if (value.isBool()) {
        return value.toBool();
    }
    if (value.isDouble()) {
        // Only exactly 1 counts, so 2 or 0.5 is no.
        return value.toDouble() == 1;
    }
    // Any other JSON type gives an empty text here, which counts as no.
    const QString text = value.toString().trimmed().toLower();
    return text == QLatin1String("true") || text == QLatin1String("yes") ||
           text == QLatin1String("y") || text == QLatin1String("1");
}
