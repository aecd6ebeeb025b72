// SPDX-License-Identifier: GPL-3.0-or-later
#include "notify/printEvent.h"

// appRequest breaks out of the switch to the final return, and so does any value outside the
// listed kinds.
QString printEvent::nameOf(kind what) {
    switch (what) {
    case kind::finished:
        return QStringLiteral("finished");
    case kind::stopped:
        return QStringLiteral("stopped");
    case kind::failed:
        return QStringLiteral("failed");
    case kind::disconnected:
        return QStringLiteral("disconnected");
    case kind::appRequest:
        break;
    }
    return QStringLiteral("app-request");
}
