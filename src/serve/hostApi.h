// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "serve/httpServer.h"

#include <QDateTime>
#include <QJsonObject>

class jobHost;
class jobLibrary;
class sessionStore;

// The routes: what each request under /api and /plugin asks of the library and the printer,
// and the answer in the shapes OctoPrint gives, so that the slicers' own clients understand it.
class hostApi {
public:
    hostApi(jobHost &host, const jobLibrary &library, sessionStore &sessions);

    httpAnswer answer(const httpRequest &request);

private:
    httpAnswer version() const;
    httpAnswer login(const httpRequest &request);
    httpAnswer settings() const;
    httpAnswer homePage();
    httpAnswer printer();
    httpAnswer job();
    httpAnswer connection();
    httpAnswer files(const httpRequest &request, const QString &name);
    httpAnswer upload(const httpRequest &request);
    httpAnswer fileCommand(const httpRequest &request, const QString &name);
    httpAnswer removeFile(const QString &name);
    httpAnswer jobCommand(const httpRequest &request);
    QJsonObject fileObject(const httpRequest &request, const QString &name, qint64 size,
                           const QDateTime &date) const;

    jobHost &host;
    const jobLibrary &library;
    sessionStore &sessions;
};
