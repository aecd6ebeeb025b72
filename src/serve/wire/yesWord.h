// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QJsonValue>

// Whether a client said yes, as the slicers say it in a form field, a query or a JSON body:
// true, or 1, or the text true, yes, y or 1 in any case.
bool isYes(const QJsonValue &value);
