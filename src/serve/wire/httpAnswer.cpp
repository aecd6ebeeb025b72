// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/wire/httpAnswer.h"

#include <QJsonDocument>

httpAnswer httpAnswer::json(int status, const QJsonObject &body) {
    httpAnswer what;
    what.status = status;
    // The JSON is written in compact form, with no spaces or newlines.
    what.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    return what;
}

httpAnswer httpAnswer::error(int status, const QString &reason) {
    // For example, error(404, "Not found") gives the body {"error":"Not found"} with status 404.
    return json(status, {{QStringLiteral("error"), reason}});
}

httpAnswer httpAnswer::notFound() {
    return error(404, QStringLiteral("Not found"));
}

httpAnswer httpAnswer::methodNotAllowed() {
    return error(405, QStringLiteral("Method not allowed"));
}

httpAnswer httpAnswer::noContent() {
    httpAnswer what;
    // Only the status changes; the body stays empty, as a 204 carries none.
    what.status = 204;
    return what;
}
