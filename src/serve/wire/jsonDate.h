// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDateTime>
#include <QJsonValue>

// A time as the API and the kept files write it: ISO 8601 in UTC, null when there is none.
QJsonValue dateValue(const QDateTime &date);
