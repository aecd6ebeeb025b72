// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "serve/net/httpServer.h"

#include <QString>

// The browser page: its files from the program's resources, at / and under /page/, with the
// headers that keep it from being framed, sniffed or fed a script from elsewhere. None of them
// holds data, so none needs the key; the page asks the API for everything else with it.
class pageFiles {
public:
    // Whether path is one of the page's; what is then its answer.
    static bool find(const QString &path, httpAnswer &what);
    // The page at /: probeText is shown to a reader without scripts, as farm managers read it.
    static httpAnswer home(const QString &probeText);
};
