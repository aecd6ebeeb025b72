// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

// Which routes need the key, which take a JSON body and which hold a secret in their path: the
// one table that the gate, the routes and the request log read, so that no rule drifts apart.
class routeTable {
public:
    // How an app asks for a key of its own, with none, and polls for it with its token.
    static const QString appKeyProbe;
    static const QString appKeyRequest;
    static const QString appKeyPoll; // followed by the token
    static const QString uploadRoute;

    // Whether path needs the key (or an app's own).
    static bool needsKey(const QString &path);
    // Whether method to path may carry a body at all: the API's and the plugins' POSTs; the page,
    // the downloads and the push channel take none.
    static bool takesBody(const QByteArray &method, const QString &path);
    // Whether a body sent with method to path is JSON: every body but the upload's form.
    static bool takesJson(const QByteArray &method, const QString &path);
    static bool isUpload(const QByteArray &method, const QString &path);
    // The path as a log may show it: a token in it replaced.
    static QString shown(const QString &path);
};
