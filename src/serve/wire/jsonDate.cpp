// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/wire/jsonDate.h"

QJsonValue dateValue(const QDateTime &date) {
    // The date is converted to UTC, so the text ends in Z; an invalid date gives JSON null.
    return date.isValid() ? QJsonValue(date.toUTC().toString(Qt::ISODate))
                          : QJsonValue(QJsonValue::Null);
}
