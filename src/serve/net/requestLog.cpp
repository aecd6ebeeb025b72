// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/net/requestLog.h"

#include "serve/access/routeTable.h"

#include <unistd.h>

namespace {

void writeLine(const QByteArray &line) {
    const QByteArray whole = "usbprint-serve: " + line + '\n';
    // One write, so lines from the two threads never interleave.
    if (::write(STDERR_FILENO, whole.constData(), size_t(whole.size())) < 0) {
        return;
    }
}

// A name can hold anything but a line break may not end the line early.
QByteArray oneLine(const QString &text) {
    QByteArray safe = text.toUtf8();
    for (char &c : safe) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    return safe;
}

} // namespace

void requestLog::request(const QByteArray &method, const QString &path, int status, qint64 bytes,
                         const QString &app) {
    // The token an app polls for its key with is as good as the key while it waits.
    QByteArray line = method + ' ' + oneLine(routeTable::shown(path)) + ' ' +
                      QByteArray::number(status) + ' ' + QByteArray::number(bytes);
    if (!app.isEmpty()) {
        line += " app \"" + oneLine(app) + '"';
    }
    writeLine(line);
}

void requestLog::message(const QString &text) {
    writeLine(text.toUtf8());
}
