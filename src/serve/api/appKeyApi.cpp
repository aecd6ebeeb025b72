// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/api/appKeyApi.h"

#include "serve/access/appKeyRequests.h"
#include "serve/access/appKeys.h"
#include "serve/access/routeTable.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

const QString askRoot = QStringLiteral("/plugin/appkeys");
const QString manageRoot = QStringLiteral("/plugin/usbprint/appkeys");

// An invalid date, such as an app that has never used its key, becomes JSON null. A valid one is
// turned to UTC first, so every date in the listing reads in the same zone whatever the host's
// local time.
QJsonValue dateValue(const QDateTime &date) {
    return date.isValid() ? QJsonValue(date.toUTC().toString(Qt::ISODate))
                          : QJsonValue(QJsonValue::Null);
}

} // namespace

appKeyApi::appKeyApi(appKeyRequests &requests, appKeys &keys) : requests(requests), keys(keys) {}

// A path belongs here when it equals one of the two roots or continues below one with a slash, so
// a path such as /plugin/appkeysx, which only shares the prefix, is not taken.
bool appKeyApi::handles(const QString &path) {
    for (const QString &root : {askRoot, manageRoot}) {
        if (path == root || path.startsWith(root + QLatin1Char('/'))) {
            return true;
        }
    }
    return false;
}

httpAnswer appKeyApi::answer(const httpRequest &request) {
    const QString &path = request.path;
    const bool get = request.method == "GET";
    const bool post = request.method == "POST";
    // The probe, request and poll routes are tried before the manageRoot check and before
    // request.app is looked at, so an app without a key of its own can ask for one and collect it.
    // Any other path outside manageRoot ends in 404, even one under askRoot.
    if (get && path == routeTable::appKeyProbe) {
        return httpAnswer::noContent();
    }
    if (post && path == routeTable::appKeyRequest) {
        return open(request);
    }
    // The length check sends a bare poll prefix with no token after it to the 404 at the end,
    // rather than polling an empty token.
    if (get && path.startsWith(routeTable::appKeyPoll) &&
        path.size() > routeTable::appKeyPoll.size()) {
        return poll(path.mid(routeTable::appKeyPoll.size()));
    }
    if (!path.startsWith(manageRoot)) {
        return httpAnswer::error(404, QStringLiteral("Not found"));
    }
    // An app's own key reaches the printer, never the other apps.
    if (!request.app.isEmpty()) {
        return httpAnswer::error(
            403, QStringLiteral("Only the main API key decides which apps have a key"));
    }
    if (get && path == manageRoot) {
        return list();
    }
    if (post && path == manageRoot + QLatin1String("/decide")) {
        return decide(request);
    }
    if (post && path == manageRoot + QLatin1String("/revoke")) {
        return revoke(request);
    }
    return httpAnswer::error(404, QStringLiteral("Not found"));
}

httpAnswer appKeyApi::open(const httpRequest &request) {
    // A body that is not a JSON object, or that has no string "app", yields an empty name here,
    // and requests.open judges it like any other name. request.peer goes along so that the limits
    // on time and on waiting requests apply to each client.
    const QJsonValue app =
        QJsonDocument::fromJson(request.body).object().value(QStringLiteral("app"));
    QByteArray token;
    switch (requests.open(app.toString(), request.peer, token)) {
    case appKeyRequests::opening::badName:
        return httpAnswer::error(400,
                                 QStringLiteral("\"app\" must name the app in 1 to %1 characters, "
                                                "without control characters")
                                     .arg(appKeyRequests::longestName));
    case appKeyRequests::opening::tooSoon:
        return httpAnswer::error(429, QStringLiteral("One request for a key per client every %1 s")
                                          .arg(appKeyRequests::rateMs / 1000));
    case appKeyRequests::opening::waitingAlready:
        return httpAnswer::error(
            429, QStringLiteral("A request for a key from this client waits for an answer "
                                "already: poll it, or wait until it is decided or expires"));
    case appKeyRequests::opening::full:
        return httpAnswer::error(429,
                                 QStringLiteral("%1 requests for a key wait for an answer already")
                                     .arg(appKeyRequests::largestPending));
    case appKeyRequests::opening::made:
        break;
    }
    // 201 with the token in the body and a Location that is the poll route with the token
    // appended. A client can therefore follow the header, or build the same path from app_token.
    httpAnswer what =
        httpAnswer::json(201, {{QStringLiteral("app_token"), QString::fromLatin1(token)}});
    what.location = routeTable::appKeyPoll.toUtf8() + token;
    return what;
}

httpAnswer appKeyApi::poll(const QString &token) {
    QByteArray key;
    // The token is turned to Latin-1 to match the bytes that open() handed out. While the request
    // waits, the answer is 202 with an empty object, and the key is sent only once the request is
    // allowed. A denied, expired or unknown token all come back as the same 404, so a poller
    // cannot tell them apart.
    switch (requests.poll(token.toLatin1(), key)) {
    case appKeyRequests::answer::pending:
        return httpAnswer::json(202, {});
    case appKeyRequests::answer::allowed:
        return httpAnswer::json(200, {{QStringLiteral("api_key"), QString::fromLatin1(key)}});
    case appKeyRequests::answer::gone:
        break;
    }
    return httpAnswer::error(404, QStringLiteral("No such request: denied, expired or never made"));
}

httpAnswer appKeyApi::list() {
    QJsonArray pending;
    for (const appKeyRequests::waiting &w : requests.pending()) {
        pending.append(QJsonObject{{QStringLiteral("id"), w.id},
                                   {QStringLiteral("app"), w.app},
                                   {QStringLiteral("address"), w.address},
                                   {QStringLiteral("expiresIn"), double(w.leftMs / 1000)},
                                   {QStringLiteral("replaces"), w.replaces}});
    }
    QJsonArray apps;
    for (const appKeys::app &a : keys.list()) {
        apps.append(QJsonObject{{QStringLiteral("app"), a.name},
                                {QStringLiteral("allowed"), dateValue(a.allowed)},
                                {QStringLiteral("lastUsed"), dateValue(a.lastUsed)}});
    }
    return httpAnswer::json(200,
                            {{QStringLiteral("pending"), pending}, {QStringLiteral("apps"), apps}});
}

httpAnswer appKeyApi::decide(const httpRequest &request) {
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    const QJsonValue id = body.value(QStringLiteral("id"));
    const QJsonValue allow = body.value(QStringLiteral("allow"));
    // The types are checked strictly: "allow" must be a JSON boolean, so "true" as a string or 1
    // is refused with 400, and a numeric id is refused too.
    if (!id.isString() || !allow.isBool()) {
        return httpAnswer::error(400,
                                 QStringLiteral("Send {\"id\": ID, \"allow\": true or false}"));
    }
    QString why;
    switch (requests.decide(id.toString(), allow.toBool(), why)) {
    case appKeyRequests::decision::done:
        return httpAnswer::noContent();
    case appKeyRequests::decision::unknown:
        return httpAnswer::error(
            404, QStringLiteral("No request waits under that id: decided or expired"));
    case appKeyRequests::decision::failed:
        break;
    }
    // Only a failed decision reaches this line, and the 500 carries the reason that
    // requests.decide wrote into why.
    return httpAnswer::error(500, why);
}

httpAnswer appKeyApi::revoke(const httpRequest &request) {
    const QJsonValue app =
        QJsonDocument::fromJson(request.body).object().value(QStringLiteral("app"));
    if (!app.isString()) {
        return httpAnswer::error(400, QStringLiteral("Send {\"app\": NAME}"));
    }
    QString why;
    if (keys.revoke(app.toString(), why)) {
        return httpAnswer::noContent();
    }
    // keys.revoke leaves why empty when it only found no such app, which gives 404. Any reason it
    // wrote means the revocation itself failed, which gives 500.
    return why.isEmpty() ? httpAnswer::error(
                               404, QStringLiteral("No app named %1 has a key").arg(app.toString()))
                         : httpAnswer::error(500, why);
}
