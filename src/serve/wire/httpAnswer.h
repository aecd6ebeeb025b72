// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <utility>
#include <vector>

struct httpAnswer {
    int status = 200;
    QByteArray body; // JSON unless contentType says otherwise; empty for 204
    QByteArray contentType = "application/json";
    QByteArray location;
    // More headers, as name (with its colon) and value.
    std::vector<std::pair<QByteArray, QByteArray>> headers;

    static httpAnswer json(int status, const QJsonObject &body);
    // {"error": reason}, as the clients read a refusal.
    static httpAnswer error(int status, const QString &reason);
    static httpAnswer noContent();
    // 404 and 405, in the one way every route says them.
    static httpAnswer notFound();
    static httpAnswer methodNotAllowed();
};
