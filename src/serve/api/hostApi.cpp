// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/api/hostApi.h"

#include "link/printEstimate.h"
#include "serve/access/sessionStore.h"
#include "serve/api/appKeyApi.h"
#include "serve/api/pageFiles.h"
#include "serve/host/jobHost.h"
#include "serve/store/incomingJob.h"
#include "serve/store/jobLibrary.h"

#include "link/printThumbnail.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

#include <cerrno>

#ifndef USBPRINT_VERSION
// The value is glued to the text in version() by literal concatenation, so a definition given from
// outside must be a string literal as well.
#define USBPRINT_VERSION "unknown"
#endif

namespace {

// Paths under this root with a name after the slash address one stored job. The root alone, with
// or without a trailing slash, addresses the whole list.
const QString filesLocal = QStringLiteral("/api/files/local");
// Shaped as the thumbnail plugins' routes: /plugin/<plugin>/thumbnail/<job>.
const QString thumbnailRoute = QStringLiteral("/plugin/usbprint/thumbnail/");

// true, yes, y or 1, as a JSON value of any type.
bool isYes(const QJsonValue &value) {
    // Each JSON type is judged in its own way. A boolean counts as itself. A number counts only if
    // it is exactly 1, so 2 or 0.5 is a no. A string is trimmed and lowercased, so " Yes " counts.
    // Null, arrays and objects turn into an empty string here and so count as no.
    if (value.isBool()) {
        return value.toBool();
    }
    if (value.isDouble()) {
        return value.toDouble() == 1;
    }
    const QString text = value.toString().trimmed().toLower();
    return text == QLatin1String("true") || text == QLatin1String("yes") ||
           text == QLatin1String("y") || text == QLatin1String("1");
}

QJsonObject temperatureReading() {
    // Actual and target are always null, and the offset 0, since no temperature is ever read.
    return {{QStringLiteral("actual"), QJsonValue::Null},
            {QStringLiteral("target"), QJsonValue::Null},
            {QStringLiteral("offset"), 0}};
}

QJsonObject profile() {
    // The "_default" id is the same one that /api/printerprofiles keys this profile under and that
    // connection() names as the current profile and preference.
    return {{QStringLiteral("id"), QStringLiteral("_default")},
            {QStringLiteral("name"), QStringLiteral("USB printer")},
            {QStringLiteral("model"), QStringLiteral("0483:5710")},
            {QStringLiteral("color"), QStringLiteral("default")},
            {QStringLiteral("current"), true},
            {QStringLiteral("default"), true},
            {QStringLiteral("heatedBed"), false},
            {QStringLiteral("heatedChamber"), false},
            {QStringLiteral("extruder"),
             QJsonObject{{QStringLiteral("count"), 1},
                         {QStringLiteral("nozzleDiameter"), 0.4},
                         {QStringLiteral("sharedNozzle"), false},
                         {QStringLiteral("offsets"), QJsonArray{QJsonArray{0.0, 0.0}}}}},
            {QStringLiteral("volume"),
             QJsonObject{{QStringLiteral("formFactor"), QStringLiteral("rectangular")},
                         {QStringLiteral("origin"), QStringLiteral("lowerleft")},
                         {QStringLiteral("width"), 200},
                         {QStringLiteral("depth"), 200},
                         {QStringLiteral("height"), 200}}}};
}

// A file entry with the job's thumbnail where it has one, as the thumbnail plugins list it:
// relative to the server's root, with the job's time to bust caches. Clients that know those
// fields show the picture.
QJsonObject withThumbnail(QJsonObject file, const jobLibrary::entry &job) {
    if (job.thumbnail) {
        // mid(1) drops the leading slash so that the path is relative to the server's root. The
        // name is percent-encoded, so a job "a b.gcode" modified at 12345 ms gives
        // "plugin/usbprint/thumbnail/a%20b.gcode?12345". The query changes whenever the file does,
        // which makes a cached picture stale.
        file.insert(QStringLiteral("thumbnail"),
                    QString(thumbnailRoute.mid(1) +
                            QString::fromLatin1(QUrl::toPercentEncoding(job.name)) +
                            QLatin1Char('?') + QString::number(job.modified.toMSecsSinceEpoch())));
        file.insert(QStringLiteral("thumbnail_src"), QStringLiteral("usbprint"));
    }
    return file;
}

// The one user: whoever holds the main key, or an app by the name it was allowed under.
QJsonObject user(const QString &app = QString()) {
    // Whoever gets this user is an admin in both groups. Only the name differs: "usbprint" for the
    // main key, or the app's name. apikey is always null, so no key is ever echoed back.
    const QJsonArray groups{QStringLiteral("admins"), QStringLiteral("users")};
    return {{QStringLiteral("name"), app.isEmpty() ? QStringLiteral("usbprint") : app},
            {QStringLiteral("active"), true},
            {QStringLiteral("user"), true},
            {QStringLiteral("admin"), true},
            {QStringLiteral("apikey"), QJsonValue::Null},
            {QStringLiteral("groups"), groups},
            {QStringLiteral("needs"), QJsonObject{{QStringLiteral("group"), groups},
                                                  {QStringLiteral("role"), QJsonArray{}}}},
            {QStringLiteral("permissions"), QJsonArray{}},
            {QStringLiteral("roles"), QJsonArray{}},
            {QStringLiteral("settings"), QJsonObject{}}};
}

} // namespace

hostApi::hostApi(jobHost &host, const jobLibrary &library, sessionStore &sessions,
                 appKeyApi *appRoutes)
    : host(host), library(library), sessions(sessions), appRoutes(appRoutes) {}

httpAnswer hostApi::answer(const httpRequest &request) {
    const QString &path = request.path;
    const bool get = request.method == "GET";
    const bool post = request.method == "POST";
    QString name;
    // name is set only when something follows "/api/files/local/": "/api/files/local/part.gcode"
    // gives "part.gcode", while "/api/files/local/" leaves it empty. The file routes below use the
    // empty name to tell a listing from one file.
    if (path.startsWith(filesLocal + QLatin1Char('/')) && path.size() > filesLocal.size() + 1) {
        name = path.mid(filesLocal.size() + 1);
    }
    if (get && path == QLatin1String("/api/version")) {
        return version();
    }
    if (get && path == QLatin1String("/api/server")) {
        return httpAnswer::json(200, {{QStringLiteral("version"), QLatin1String(serverVersion)},
                                      {QStringLiteral("safemode"), QJsonValue::Null}});
    }
    if (get && path == QLatin1String("/")) {
        return homePage();
    }
    httpAnswer file;
    // Asked only for GET and before the API routes, so a path that pageFiles knows is served as a
    // file and never reaches them.
    if (get && pageFiles::find(path, file)) {
        return file;
    }
    if (post && path == QLatin1String("/api/login")) {
        return login(request);
    }
    // The app key routes are handed over before /api/currentuser and the rest, so appKeyApi
    // decides alone about its own roots, including their 404s.
    if (appRoutes && appKeyApi::handles(path)) {
        return appRoutes->answer(request);
    }
    if (get && path == QLatin1String("/api/currentuser")) {
        return httpAnswer::json(200, user(request.app));
    }
    if (get && path == QLatin1String("/api/users")) {
        return httpAnswer::json(200, {{QStringLiteral("users"), QJsonArray{user()}}});
    }
    if (get && path == QLatin1String("/api/system/commands")) {
        return httpAnswer::json(200, {{QStringLiteral("core"), QJsonArray{}},
                                      {QStringLiteral("custom"), QJsonArray{}}});
    }
    if (get && path == QLatin1String("/api/settings")) {
        return settings();
    }
    if (get && path == QLatin1String("/api/printerprofiles")) {
        return httpAnswer::json(200, {{QStringLiteral("profiles"),
                                       QJsonObject{{QStringLiteral("_default"), profile()}}}});
    }
    if (get && path == QLatin1String("/api/printer")) {
        return printer();
    }
    // /api/job answers GET and POST, and any other method gets 405 instead of 404, since the path
    // itself exists.
    if (path == QLatin1String("/api/job")) {
        return get    ? job()
               : post ? jobCommand(request)
                      : httpAnswer::error(405, QStringLiteral("Method not allowed"));
    }
    if (get && path == QLatin1String("/api/connection")) {
        return connection();
    }
    if (get && path.startsWith(thumbnailRoute)) {
        return thumbnail(path.mid(thumbnailRoute.size()));
    }
    // GET lists or shows one file. POST and DELETE need a name, so a POST or DELETE on the listing
    // path gets 405.
    if (path == QLatin1String("/api/files") || path == filesLocal ||
        path == filesLocal + QLatin1Char('/') || !name.isEmpty()) {
        if (get) {
            return files(request, name);
        }
        if (post && !name.isEmpty()) {
            return fileCommand(request, name);
        }
        if (request.method == "DELETE" && !name.isEmpty()) {
            return removeFile(name);
        }
        return httpAnswer::error(405, QStringLiteral("Method not allowed"));
    }
    return httpAnswer::error(404, QStringLiteral("Not found"));
}

httpAnswer hostApi::version() const {
    return httpAnswer::json(200, {{QStringLiteral("api"), QStringLiteral("0.1")},
                                  {QStringLiteral("server"), QLatin1String(serverVersion)},
                                  {QStringLiteral("text"),
                                   QStringLiteral("OctoPrint (usbprint " USBPRINT_VERSION ")")}});
}

// Passive only: the key is the credential, there are no passwords to check.
httpAnswer hostApi::login(const httpRequest &request) {
    // A passive flag is taken from the JSON body or from request.passive, and either one suffices.
    // Without one the answer is 401, since nothing else could be checked.
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    if (!isYes(body.value(QStringLiteral("passive"))) &&
        !isYes(QString::fromUtf8(request.passive))) {
        return httpAnswer::error(
            401, QStringLiteral("Only a passive login with the API key is known here"));
    }
    QJsonObject answer = user(request.app);
    // The push channel's auth names the same user: an app's own, or the main key's.
    const QByteArray session =
        sessions.open(answer.value(QStringLiteral("name")).toString(), request.app);
    // An empty id means open() had no randomness to give, so no session is handed out at all,
    // never a weak one.
    if (session.isEmpty()) {
        return httpAnswer::error(500, QStringLiteral("No randomness for a session"));
    }
    answer.insert(QStringLiteral("session"), QString::fromLatin1(session));
    answer.insert(QStringLiteral("_is_external_client"), false);
    answer.insert(QStringLiteral("_login_mechanism"), QStringLiteral("apikey"));
    return httpAnswer::json(200, answer);
}

httpAnswer hostApi::settings() const {
    // A fixed answer: nothing in it depends on the printer or on any state, and the API key is
    // always null here.
    return httpAnswer::json(
        200,
        {{QStringLiteral("api"), QJsonObject{{QStringLiteral("key"), QJsonValue::Null},
                                             {QStringLiteral("allowCrossOrigin"), false}}},
         {QStringLiteral("appearance"),
          QJsonObject{{QStringLiteral("name"), QStringLiteral("usbprint")}}},
         {QStringLiteral("feature"), QJsonObject{{QStringLiteral("sdSupport"), false},
                                                 {QStringLiteral("gcodeViewer"), false}}},
         {QStringLiteral("folder"), QJsonObject{}},
         {QStringLiteral("plugins"), QJsonObject{}},
         {QStringLiteral("scripts"), QJsonObject{{QStringLiteral("gcode"), QJsonObject{}}}},
         {QStringLiteral("serial"), QJsonObject{{QStringLiteral("autoconnect"), true}}},
         {QStringLiteral("server"), QJsonObject{{QStringLiteral("commands"), QJsonObject{}}}},
         {QStringLiteral("system"), QJsonObject{{QStringLiteral("actions"), QJsonArray{}},
                                                {QStringLiteral("events"), QJsonValue::Null}}},
         {QStringLiteral("temperature"), QJsonObject{{QStringLiteral("profiles"), QJsonArray{}}}},
         {QStringLiteral("webcam"), QJsonObject{{QStringLiteral("webcamEnabled"), false},
                                                {QStringLiteral("streamUrl"), QString()},
                                                {QStringLiteral("snapshotUrl"), QString()},
                                                {QStringLiteral("flipH"), false},
                                                {QStringLiteral("flipV"), false},
                                                {QStringLiteral("rotate90"), false}}}});
}

// Without the key: the program and the printer, never a job.
httpAnswer hostApi::homePage() {
    const jobHost::printerStatus s = host.status();
    // "port: text" when a port is known, otherwise the status text alone. No job data is read
    // here.
    return pageFiles::home(s.port.isEmpty() ? s.text : s.port + QStringLiteral(": ") + s.text);
}

QJsonObject hostApi::stateObject(const jobHost::printerStatus &s) {
    // closedOrError is true on an error and also whenever the printer is not operational. The
    // cancelling, pausing, resuming, finishing and sdReady flags are always false, since nothing
    // here tracks them.
    QJsonObject flags{{QStringLiteral("operational"), s.operational},
                      {QStringLiteral("printing"), s.printing},
                      {QStringLiteral("cancelling"), false},
                      {QStringLiteral("pausing"), false},
                      {QStringLiteral("resuming"), false},
                      {QStringLiteral("finishing"), false},
                      {QStringLiteral("closedOrError"), s.error || !s.operational},
                      {QStringLiteral("error"), s.error},
                      {QStringLiteral("paused"), s.paused},
                      {QStringLiteral("ready"), s.ready},
                      {QStringLiteral("sdReady"), false}};
    return {{QStringLiteral("text"), s.text}, {QStringLiteral("flags"), flags}};
}

httpAnswer hostApi::printer() {
    const jobHost::printerStatus s = host.status();
    // A printer that is not attached gets 409 rather than a state object, while an attached one
    // that reports an error still gets 200, with the error text inside the state.
    if (!s.attached) {
        return httpAnswer::error(409, QStringLiteral("Printer is not operational"));
    }
    QJsonObject state = stateObject(s);
    if (s.error) {
        state.insert(QStringLiteral("error"), s.errorText);
    }
    return httpAnswer::json(
        200, {{QStringLiteral("state"), state},
              {QStringLiteral("temperature"),
               QJsonObject{{QStringLiteral("tool0"), temperatureReading()},
                           {QStringLiteral("bed"), temperatureReading()}}},
              {QStringLiteral("sd"), QJsonObject{{QStringLiteral("ready"), false}}}});
}

httpAnswer hostApi::job() {
    const jobHost::printerStatus s = host.status();
    // The job object gets the program's own status added under "usbprint", the same one that the
    // push channel's current message carries.
    QJsonObject body = jobObject(s);
    body.insert(QStringLiteral("usbprint"), ownStatus(s));
    return httpAnswer::json(200, body);
}

QByteArray hostApi::currentMessage() {
    const jobHost::printerStatus s = host.status();
    const QJsonObject job = jobObject(s);
    QJsonObject state = stateObject(s);
    // Unlike printer(), the error field is always present here, as an empty string when there is
    // no error, so each push message has the same shape.
    state.insert(QStringLiteral("error"), s.error ? s.errorText : QString());
    const QJsonObject current{
        {QStringLiteral("state"), state},
        {QStringLiteral("job"), job.value(QStringLiteral("job"))},
        {QStringLiteral("progress"), job.value(QStringLiteral("progress"))},
        {QStringLiteral("currentZ"), QJsonValue::Null},
        {QStringLiteral("offsets"), QJsonObject{}},
        {QStringLiteral("temps"), QJsonArray{}},
        {QStringLiteral("logs"), QJsonArray{}},
        {QStringLiteral("messages"), QJsonArray{}},
        {QStringLiteral("resends"), QJsonObject{{QStringLiteral("count"), 0},
                                                {QStringLiteral("transmitted"), 0},
                                                {QStringLiteral("ratio"), 0}}},
        {QStringLiteral("serverTime"), double(QDateTime::currentMSecsSinceEpoch()) / 1000.0},
        {QStringLiteral("usbprint"), ownStatus(s)}};
    return QJsonDocument(QJsonObject{{QStringLiteral("current"), current}})
        .toJson(QJsonDocument::Compact);
}

QByteArray hostApi::eventMessage(const QString &type, const QJsonObject &payload) {
    // Wrapped as {"event": {"type", "payload"}}, compact like the current message, so both go out
    // in the same framing.
    const QJsonObject event{{QStringLiteral("type"), type}, {QStringLiteral("payload"), payload}};
    return QJsonDocument(QJsonObject{{QStringLiteral("event"), event}})
        .toJson(QJsonDocument::Compact);
}

QJsonObject hostApi::jobObject(const jobHost::printerStatus &s) {
    const jobHost::jobStatus j = host.job();
    // A job counts as known only when it has a name. Without one, orNull turns each file field and
    // filepos into null.
    const bool known = !j.name.isEmpty();
    const auto orNull = [known](const QJsonValue &value) {
        return known ? value : QJsonValue(QJsonValue::Null);
    };
    QJsonValue completion = QJsonValue::Null;
    // completion is the share of bytes sent: 250 of 1000 gives 25.0. It stays null when no job is
    // known or the size is 0, which also keeps the division from dividing by zero.
    if (known && j.size > 0) {
        completion = double(j.sent) * 100.0 / double(j.size);
    }
    // A negative value means unknown and becomes null. The estimate and the time left do not
    // depend on whether a job is known.
    const QJsonValue estimate = j.estimateSeconds >= 0 ? QJsonValue(double(j.estimateSeconds))
                                                       : QJsonValue(QJsonValue::Null);
    const QJsonValue left =
        j.secondsLeft >= 0 ? QJsonValue(double(j.secondsLeft)) : QJsonValue(QJsonValue::Null);
    QJsonObject body{
        {QStringLiteral("job"),
         QJsonObject{
             {QStringLiteral("file"),
              QJsonObject{{QStringLiteral("name"), orNull(j.name)},
                          {QStringLiteral("path"), orNull(j.name)},
                          {QStringLiteral("display"), orNull(j.name)},
                          {QStringLiteral("size"), orNull(double(j.size))},
                          {QStringLiteral("origin"), orNull(QStringLiteral("local"))},
                          {QStringLiteral("date"), orNull(double(j.date.toSecsSinceEpoch()))}}},
             {QStringLiteral("estimatedPrintTime"), estimate},
             {QStringLiteral("filament"), QJsonValue::Null},
             {QStringLiteral("user"), QJsonValue::Null}}},
        {QStringLiteral("progress"),
         QJsonObject{{QStringLiteral("completion"), completion},
                     {QStringLiteral("filepos"), orNull(double(j.sent))},
                     {QStringLiteral("printTime"), j.printSeconds >= 0
                                                       ? QJsonValue(double(j.printSeconds))
                                                       : QJsonValue(QJsonValue::Null)},
                     {QStringLiteral("printTimeLeft"), left},
                     {QStringLiteral("printTimeLeftOrigin"),
                      left.isNull() ? QJsonValue(QJsonValue::Null)
                                    : QJsonValue(QStringLiteral("estimate"))}}},
        {QStringLiteral("state"), s.text}};
    if (s.error) {
        body.insert(QStringLiteral("error"), s.errorText);
    }
    return body;
}

void hostApi::setTold(bool notifications, bool mqtt) {
    // The flags are stored once and copied into every later own status until the next call.
    told = {{QStringLiteral("notifications"), notifications}, {QStringLiteral("mqtt"), mqtt}};
}

QJsonObject hostApi::ownStatus(const jobHost::printerStatus &s) {
    // statusObject gets the current time in whole seconds, and the told flags from setTold are
    // added after it.
    QJsonObject own = statusObject(s, host.job(), QDateTime::currentMSecsSinceEpoch() / 1000);
    own.insert(QStringLiteral("told"), told);
    return own;
}

httpAnswer hostApi::connection() {
    const jobHost::printerStatus s = host.status();
    const QJsonValue port = s.port.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(s.port);
    return httpAnswer::json(
        200,
        {{QStringLiteral("current"),
          QJsonObject{{QStringLiteral("state"), s.attached ? s.text : QStringLiteral("Closed")},
                      {QStringLiteral("port"), port},
                      {QStringLiteral("baudrate"), QJsonValue::Null},
                      {QStringLiteral("printerProfile"), QStringLiteral("_default")}}},
         {QStringLiteral("options"),
          QJsonObject{
              {QStringLiteral("ports"), s.port.isEmpty() ? QJsonArray{} : QJsonArray{s.port}},
              {QStringLiteral("baudrates"), QJsonArray{}},
              {QStringLiteral("printerProfiles"),
               QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("_default")},
                                      {QStringLiteral("name"), QStringLiteral("USB printer")}}}},
              {QStringLiteral("portPreference"), QJsonValue::Null},
              {QStringLiteral("baudratePreference"), QJsonValue::Null},
              {QStringLiteral("printerProfilePreference"), QStringLiteral("_default")},
              {QStringLiteral("autoconnect"), true}}}});
}

QJsonObject hostApi::fileObject(const httpRequest &request, const QString &name, qint64 size,
                                const QDateTime &date) const {
    // refs.resource is an absolute http URL on the host the client addressed, built from
    // request.host. finishUpload reuses it as the Location of a new upload.
    QUrl resource;
    resource.setScheme(QStringLiteral("http"));
    resource.setAuthority(QString::fromLatin1(request.host));
    resource.setPath(filesLocal + QLatin1Char('/') + name);
    return {{QStringLiteral("name"), name},
            {QStringLiteral("path"), name},
            {QStringLiteral("display"), name},
            {QStringLiteral("origin"), QStringLiteral("local")},
            {QStringLiteral("type"), QStringLiteral("machinecode")},
            {QStringLiteral("typePath"),
             QJsonArray{QStringLiteral("machinecode"), QStringLiteral("gcode")}},
            {QStringLiteral("size"), double(size)},
            {QStringLiteral("date"), double(date.toSecsSinceEpoch())},
            {QStringLiteral("refs"),
             QJsonObject{{QStringLiteral("resource"), QString::fromUtf8(resource.toEncoded())}}}};
}

httpAnswer hostApi::files(const httpRequest &request, const QString &name) {
    // A name gives that one file, or 404. Without a name every stored job is listed, along with
    // the free and total space of the library.
    if (!name.isEmpty()) {
        jobLibrary::entry found;
        if (!library.find(name, found)) {
            return httpAnswer::error(404, QStringLiteral("File not found: %1").arg(name));
        }
        return httpAnswer::json(
            200,
            withThumbnail(
                withEstimate(fileObject(request, found.name, found.size, found.modified), found),
                found));
    }
    QJsonArray list;
    for (const jobLibrary::entry &entry : library.list()) {
        list.append(withThumbnail(
            withEstimate(fileObject(request, entry.name, entry.size, entry.modified), entry),
            entry));
    }
    return httpAnswer::json(200, {{QStringLiteral("files"), list},
                                  {QStringLiteral("free"), double(library.freeSpace())},
                                  {QStringLiteral("total"), double(library.totalSpace())}});
}

QJsonObject hostApi::withEstimate(QJsonObject file, const jobLibrary::entry &job) {
    // Estimates are kept per name and reused while the size and modification time match. A changed
    // file is read again by readPrintEstimate. A negative result adds no gcodeAnalysis, so the
    // file entry simply lacks it.
    estimate &known = estimates[job.name];
    if (known.size != job.size || known.modified != job.modified) {
        known = {job.size, job.modified, readPrintEstimate(library.pathOf(job.name))};
    }
    if (known.seconds >= 0) {
        file.insert(QStringLiteral("gcodeAnalysis"),
                    QJsonObject{{QStringLiteral("estimatedPrintTime"), double(known.seconds)}});
    }
    return file;
}

void hostApi::upload(const httpRequest &request, std::function<void(const httpAnswer &)> done) {
    // An upload under a name that is being sent to the printer is refused at once. Overwriting
    // that file would change what the printer is still receiving.
    if (host.isSending(request.name)) {
        done(httpAnswer::error(
            409, QStringLiteral("%1 is being sent to the printer right now; try again once "
                                "it has arrived")
                     .arg(request.name)));
        return;
    }
    // Counts the stores in flight for each name. startStored refuses to print a name while its
    // count is above zero, so a half-written file is never started.
    ++storing[request.name];
    committing.start([this, request, done] {
        // errno is read in the same task straight after store, and only when the store failed,
        // since otherwise its value would mean nothing. ENOSPC and EDQUOT both count as a full
        // disk.
        const bool committed = request.incoming && library.store(*request.incoming, request.name);
        const bool full = !committed && (errno == ENOSPC || errno == EDQUOT);
        // finishUpload is queued onto host's thread, so the counter update, noteStored and any
        // start of printing run there, not in the task that stored the file.
        QMetaObject::invokeMethod(
            &host,
            [this, request, done, committed, full] {
                done(finishUpload(request, committed, full));
            },
            Qt::QueuedConnection);
    });
}

httpAnswer hostApi::finishUpload(const httpRequest &request, bool committed, bool full) {
    // The entry is removed at zero so that storing.contains() means some store of that name is
    // still in flight.
    if (--storing[request.name] == 0) {
        storing.remove(request.name);
    }
    // A file system that allocates late finds itself full only as the job goes to disk.
    if (full) {
        return httpAnswer::error(507,
                                 QStringLiteral("Insufficient storage: the jobs folder is full"));
    }
    if (!committed) {
        return httpAnswer::error(
            500, QStringLiteral("cannot store %1 in the jobs folder").arg(request.name));
    }
    // The file is stored before a print is tried. A start that fails leaves it in the library and
    // answers 409, saying so.
    host.noteStored(request.name);
    if (request.print) {
        QString why;
        if (!startStored(request.name, request.size, why)) {
            return httpAnswer::error(
                409, QStringLiteral("Stored as %1, but not printed: %2").arg(request.name, why));
        }
    }
    // Filled from the request and the current time first. library.find replaces these with the
    // stored values when it finds the file, so the answer still names it even if the lookup fails.
    jobLibrary::entry stored{request.name, request.size, QDateTime::currentDateTime()};
    library.find(request.name, stored);
    QJsonObject file = fileObject(request, stored.name, stored.size, stored.modified);
    QJsonObject local{{QStringLiteral("name"), file.value(QStringLiteral("name"))},
                      {QStringLiteral("path"), file.value(QStringLiteral("path"))},
                      {QStringLiteral("origin"), file.value(QStringLiteral("origin"))},
                      {QStringLiteral("refs"), file.value(QStringLiteral("refs"))}};
    httpAnswer what = httpAnswer::json(
        201, {{QStringLiteral("files"), QJsonObject{{QStringLiteral("local"), local}}},
              {QStringLiteral("done"), true},
              {QStringLiteral("effectivePrint"), request.print},
              {QStringLiteral("effectiveSelect"), request.print || request.select}});
    what.location = file.value(QStringLiteral("refs"))
                        .toObject()
                        .value(QStringLiteral("resource"))
                        .toString()
                        .toUtf8();
    return what;
}

httpAnswer hostApi::fileCommand(const httpRequest &request, const QString &name) {
    const QJsonObject command = QJsonDocument::fromJson(request.body).object();
    // Anything but "select", including a body that is not JSON, is refused with 400.
    if (command.value(QStringLiteral("command")).toString() != QLatin1String("select")) {
        return httpAnswer::error(400, QStringLiteral("Unknown command: only \"select\" is known"));
    }
    jobLibrary::entry found;
    if (!library.find(name, found)) {
        return httpAnswer::error(404, QStringLiteral("File not found: %1").arg(name));
    }
    // Without a print flag that counts as yes, selecting only checks that the file exists and
    // answers 204, with nothing else done.
    if (isYes(command.value(QStringLiteral("print")))) {
        QString why;
        if (!startStored(found.name, found.size, why)) {
            return httpAnswer::error(409, QStringLiteral("Not printed: %1").arg(why));
        }
    }
    return httpAnswer::noContent();
}

bool hostApi::startStored(const QString &name, qint64 size, QString &why) {
    // Refuses while any upload of that name is being stored, so the file given to the host is
    // always complete.
    if (storing.contains(name)) {
        why = QStringLiteral("a new %1 is being stored right now").arg(name);
        return false;
    }
    return host.start(name, library.pathOf(name), size, why);
}

httpAnswer hostApi::removeFile(const QString &name) {
    jobLibrary::entry found;
    if (!library.find(name, found)) {
        return httpAnswer::error(404, QStringLiteral("File not found: %1").arg(name));
    }
    // A file being sent to the printer is kept, with 409, after the existence check, so a missing
    // file gets 404 first.
    if (host.isSending(name)) {
        return httpAnswer::error(
            409, QStringLiteral("%1 is being sent to the printer right now").arg(name));
    }
    if (!library.remove(name)) {
        return httpAnswer::error(500, QStringLiteral("cannot remove %1").arg(name));
    }
    // The cached estimate goes with the file, so a new upload under the same name is read afresh.
    estimates.remove(name);
    return httpAnswer::noContent();
}

httpAnswer hostApi::thumbnail(const QString &name) {
    QByteArray image;
    if (!library.thumbnail(name, image)) {
        return httpAnswer::error(404, QStringLiteral("No thumbnail for %1").arg(name));
    }
    httpAnswer what;
    // The content type is taken from the image bytes themselves rather than from the name.
    what.contentType = thumbnailType(image);
    what.body = image;
    return what;
}

httpAnswer hostApi::jobCommand(const httpRequest &request) {
    const QJsonObject command = QJsonDocument::fromJson(request.body).object();
    // Only "cancel" is accepted. A refusal from host.cancel comes back as 409 carrying its reason.
    if (command.value(QStringLiteral("command")).toString() != QLatin1String("cancel")) {
        return httpAnswer::error(400, QStringLiteral("Unknown command: only \"cancel\" is known"));
    }
    QString why;
    if (!host.cancel(why)) {
        return httpAnswer::error(409, why);
    }
    return httpAnswer::noContent();
}
