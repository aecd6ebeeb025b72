// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/printerState.h"

printerState printerState::fromReply(const QString &reply) {
    static const struct {
        const char *reply;
        kind state;
    } words[] = {{"NotPrintFinished", kind::printing},
                 {"PrintPause", kind::paused},
                 {"PrintFinished", kind::finished},
                 {"PrintStop", kind::stopped}};
    printerState result;
    result.text = reply;
    // The words are distinct exact strings, so at most one matches; an unmatched reply keeps
    // kind::other while its text is still kept.
    for (const auto &word : words) {
        if (reply == QLatin1String(word.reply)) {
            result.state = word.state;
        }
    }
    return result;
}
