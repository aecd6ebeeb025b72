// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

// One line per request on standard error: method, path, status and the bytes of the answer's
// body, and the app whose own key came. The path comes without its query, so nothing a client
// put there is ever logged; no key is ever logged.
namespace requestLog {
// Safe from any thread: each line is one write.
// app: empty for the main key or none.
void request(const QByteArray &method, const QString &path, int status, qint64 bytes,
             const QString &app = QString());
void message(const QString &text);
} // namespace requestLog
