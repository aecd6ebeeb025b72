// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/access/routeTable.h"

const QString routeTable::appKeyProbe = QStringLiteral("/plugin/appkeys/probe");
const QString routeTable::appKeyRequest = QStringLiteral("/plugin/appkeys/request");
const QString routeTable::appKeyPoll = QStringLiteral("/plugin/appkeys/request/");
const QString routeTable::uploadRoute = QStringLiteral("/api/files/local");

namespace {

// The rule for how a row's path is matched against a request path.
enum class match {
    exact,  // the path itself
    folder, // the path or anything under it
    tail,   // the path followed by something
};

struct row {
    const QString &path;
    match how;
    bool key;
    // Marks the row whose path continues with a token, so shown hides what follows it.
    bool secretTail; // the rest of the path is as good as a key
};

const QString api = QStringLiteral("/api");
const QString plugin = QStringLiteral("/plugin");
const QString downloads = QStringLiteral("/downloads");

// First match wins; a path that matches none (the page, the push channel) needs no key.
const row rows[] = {
    {routeTable::appKeyProbe, match::exact, false, false},
    {routeTable::appKeyRequest, match::exact, false, false},
    {routeTable::appKeyPoll, match::tail, false, true},
    {api, match::folder, true, false},
    {plugin, match::folder, true, false},
    {downloads, match::folder, true, false},
};

// The rows are tried in order. The app key routes come before the /plugin folder, so they are
// matched before it asks for a key.
const row *find(const QString &path) {
    for (const row &r : rows) {
        // For example, "/plugin/appkeys/request/abc" matches the tail row.
        // "/plugin/appkeys/request/" alone does not, so it falls to /plugin and needs a key.
        // "/apix" is not under /api.
        const bool matches = r.how == match::exact ? path == r.path
                             : r.how == match::tail
                                 ? path.size() > r.path.size() && path.startsWith(r.path)
                                 : path == r.path || path.startsWith(r.path + QLatin1Char('/'));
        if (matches) {
            return &r;
        }
    }
    return nullptr;
}

} // namespace

// A path no row matches needs no key.
bool routeTable::needsKey(const QString &path) {
    const row *found = find(path);
    return found && found->key;
}

bool routeTable::isUpload(const QByteArray &method, const QString &path) {
    // The upload route is accepted with or without a trailing slash.
    return method == "POST" && (path == uploadRoute || path == uploadRoute + QLatin1Char('/'));
}

bool routeTable::takesBody(const QByteArray &method, const QString &path) {
    const auto under = [&path](const QString &folder) {
        return path == folder || path.startsWith(folder + QLatin1Char('/'));
    };
    // Only POST carries a body, and only under /api or /plugin with a whole segment. "/apiX" is
    // not under /api.
    return method == "POST" && (under(api) || under(plugin));
}

bool routeTable::takesJson(const QByteArray &method, const QString &path) {
    // The upload's POST is the one body-taking route that is not JSON.
    return takesBody(method, path) && !isUpload(method, path);
}

QString routeTable::shown(const QString &path) {
    const row *found = find(path);
    // For example, "/plugin/appkeys/request/abc" is logged as "/plugin/appkeys/request/TOKEN". Any
    // other path is logged as it is.
    return found && found->secretTail ? found->path + QLatin1String("TOKEN") : path;
}
