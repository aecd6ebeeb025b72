// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "serve/net/httpServer.h"

class appKeyRequests;
class appKeys;

// The routes of the app keys: how an app asks for a key of its own and collects it (no key
// needed), and, for the holder of the main key, the requests waiting for an answer, the
// answer, the apps that have a key and the revocation of one.
class appKeyApi {
public:
    appKeyApi(appKeyRequests &requests, appKeys &keys);

    static bool handles(const QString &path);
    httpAnswer answer(const httpRequest &request);

private:
    httpAnswer open(const httpRequest &request);
    httpAnswer poll(const QString &token);
    httpAnswer list();
    httpAnswer decide(const httpRequest &request);
    httpAnswer revoke(const httpRequest &request);

    appKeyRequests &requests;
    appKeys &keys;
};
