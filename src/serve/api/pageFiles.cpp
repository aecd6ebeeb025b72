// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/api/pageFiles.h"

#include <QFile>
#include <QFileInfo>

#ifndef USBPRINT_VERSION
// A build that defines no version shows this text on the page in place of @VERSION@.
#define USBPRINT_VERSION "unknown"
#endif

// A static library drops an unreferenced resource unless something asks for it by name; outside
// any namespace, as the resource's own function is.
static void loadResources() {
    // The static is initialised once, so the resource is registered on the first answer only,
    // however many answers follow.
    static const bool loaded = [] {
        Q_INIT_RESOURCE(page);
        return true;
    }();
    Q_UNUSED(loaded);
}

namespace {

const QString pageRoot = QStringLiteral("/page/");

QByteArray typeOf(const QString &name) {
    const QString suffix = QFileInfo(name).suffix();
    if (suffix == QLatin1String("html")) {
        return "text/html; charset=utf-8";
    }
    if (suffix == QLatin1String("js")) {
        return "text/javascript; charset=utf-8";
    }
    if (suffix == QLatin1String("css")) {
        return "text/css; charset=utf-8";
    }
    if (suffix == QLatin1String("svg")) {
        return "image/svg+xml";
    }
    if (suffix == QLatin1String("webmanifest")) {
        return "application/manifest+json";
    }
    return "application/octet-stream";
}

// A name containing "..", or one the resources lack, gets a 404 with a JSON error body and none of
// the page's headers.
httpAnswer fileAnswer(const QString &name) {
    loadResources();
    QFile file(QStringLiteral(":/page/") + name);
    httpAnswer what;
    if (name.contains(QLatin1String("..")) || !file.open(QIODevice::ReadOnly)) {
        what.status = 404;
        what.body = R"({"error":"Not found"})";
        return what;
    }
    what.body = file.readAll();
    what.contentType = typeOf(name);
    // The page may load only its own scripts, styles and images, plus blob: pictures it builds
    // itself; it may not be framed or send forms anywhere.
    what.headers = {{"Content-Security-Policy:",
                     "default-src 'self'; img-src 'self' blob:; "
                     "frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
                    {"X-Content-Type-Options:", "nosniff"},
                    {"Referrer-Policy:", "no-referrer"},
                    // The files change only with the program; a stale one would mix two versions.
                    {"Cache-Control:", "no-cache"}};
    return what;
}

} // namespace

bool pageFiles::find(const QString &path, httpAnswer &what) {
    // "/page/" with nothing after it is left to other routes; any longer path under it is answered
    // here, even if only with a 404. For example, "/page/app.js" serves "app.js".
    if (!path.startsWith(pageRoot) || path.size() == pageRoot.size()) {
        return false;
    }
    what = fileAnswer(path.mid(pageRoot.size()));
    return true;
}

httpAnswer pageFiles::home(const QString &probeText) {
    httpAnswer what = fileAnswer(QStringLiteral("index.html"));
    // The version goes in as raw bytes, but probeText is HTML-escaped first, so the probe can add
    // no markup to the page.
    what.body.replace("@VERSION@", USBPRINT_VERSION);
    what.body.replace("@PROBE@", probeText.toHtmlEscaped().toUtf8());
    return what;
}
