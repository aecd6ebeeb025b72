// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/requestLog.h"

#include <unistd.h>

namespace {

void writeLine(const QByteArray &line) {
    const QByteArray whole = "usbprint-serve: " + line + '\n';
    // One write, so lines from the two threads never interleave.
    if (::write(STDERR_FILENO, whole.constData(), size_t(whole.size())) < 0) {
        return;
    }
}

} // namespace

void requestLog::request(const QByteArray &method, const QString &path, int status, qint64 bytes) {
    QByteArray safePath = path.toUtf8();
    // A name can hold anything but a line break may not end the line early.
    for (char &c : safePath) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    writeLine(method + ' ' + safePath + ' ' + QByteArray::number(status) + ' ' +
              QByteArray::number(bytes));
}

void requestLog::message(const QString &text) {
    writeLine(text.toUtf8());
}
