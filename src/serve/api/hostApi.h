// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "serve/host/jobHost.h"
#include "serve/net/httpServer.h"
#include "serve/store/jobLibrary.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QThreadPool>

#include <functional>

class appKeyApi;
class sessionStore;

// The routes: what each request under /api and /plugin asks of the library and the printer,
// and the answer in the shapes OctoPrint gives, so that the slicers' own clients understand it.
class hostApi {
public:
    // appRoutes: the app keys' routes, when there are any.
    hostApi(jobHost &host, const jobLibrary &library, sessionStore &sessions,
            appKeyApi *appRoutes = nullptr);

    // The OctoPrint version whose API this host speaks, as clients and the network are told.
    static constexpr char serverVersion[] = "1.5.0";

    // Whether the user is told through Apprise and MQTT, for the page: never where or how.
    void setTold(bool notifications, bool mqtt);

    // Every route but the upload.
    httpAnswer answer(const httpRequest &request);
    // The upload: its job is committed (put on disk, named) on a worker, so a slow disk stalls
    // neither the server's loop nor this thread; done then runs on this thread with the answer.
    void upload(const httpRequest &request, std::function<void(const httpAnswer &)> done);
    // The push channel's messages: the state now, and one of the job's turns.
    QByteArray currentMessage();
    static QByteArray eventMessage(const QString &type, const QJsonObject &payload);

private:
    httpAnswer version() const;
    httpAnswer login(const httpRequest &request);
    httpAnswer settings() const;
    httpAnswer homePage();
    static QJsonObject stateObject(const jobHost::printerStatus &s);
    httpAnswer printer();
    httpAnswer job();
    // The job's status as /api/job gives it.
    QJsonObject jobObject(const jobHost::printerStatus &s);
    // What the page needs beyond OctoPrint's shapes: the state by name, how the last job ended,
    // the rates and times left, and whether each action can be taken now.
    QJsonObject ownStatus(const jobHost::printerStatus &s);
    httpAnswer connection();
    httpAnswer files(const httpRequest &request, const QString &name);
    // full: the commit failed for want of space.
    httpAnswer finishUpload(const httpRequest &request, bool committed, bool full);
    // Starts a stored job, unless a new job of its name is being committed over it.
    bool startStored(const QString &name, qint64 size, QString &why);
    httpAnswer fileCommand(const httpRequest &request, const QString &name);
    httpAnswer removeFile(const QString &name);
    // The largest picture the slicer put into the stored job.
    httpAnswer thumbnail(const QString &name);
    httpAnswer jobCommand(const httpRequest &request);
    QJsonObject fileObject(const httpRequest &request, const QString &name, qint64 size,
                           const QDateTime &date) const;
    // The slicer's estimate, in OctoPrint's gcodeAnalysis, read once per stored version of a job.
    QJsonObject withEstimate(QJsonObject file, const jobLibrary::entry &job);

    jobHost &host;
    const jobLibrary &library;
    sessionStore &sessions;
    appKeyApi *appRoutes;
    QJsonObject told{{QStringLiteral("notifications"), false}, {QStringLiteral("mqtt"), false}};
    // The names being committed, each with its number of commits under way.
    QHash<QString, int> storing;
    struct estimate {
        qint64 size = -1;
        QDateTime modified;
        qint64 seconds = -1;
    };
    QHash<QString, estimate> estimates;
    // Waits for the commits under way when the server ends.
    QThreadPool committing;
};
