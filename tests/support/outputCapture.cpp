// SPDX-License-Identifier: GPL-3.0-or-later
#include "outputCapture.h"

#include <QMutex>
#include <QMutexLocker>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

QMutex lock;
QStringList captured;
QtMessageHandler previous = nullptr;

// Only debug messages are kept; other types go on to the handler that was installed before.
void collect(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    if (type == QtDebugMsg) {
        QMutexLocker locker(&lock);
        captured << message;
    } else if (previous) {
        previous(type, context, message);
    }
}

} // namespace

OutputCapture::OutputCapture() {
    {
        QMutexLocker locker(&lock);
        captured.clear();
    }
    previous = qInstallMessageHandler(collect);
    // Flushes first, so earlier buffered output goes to the real standard output, not to the
    // capture file.
    std::fflush(stdout);
    char name[] = "/tmp/usbprint-stdout-XXXXXX";
    captureFd = mkstemp(name);
    if (captureFd < 0) {
        qFatal("cannot capture standard output");
    }
    // Unlinked at once: the file lives on through its descriptor and leaves nothing behind.
    unlink(name);
    savedStdout = dup(STDOUT_FILENO);
    dup2(captureFd, STDOUT_FILENO);
}

OutputCapture::~OutputCapture() {
    // Read before standard output is restored, while it still points at the capture file.
    const QByteArray written = standardOutput();
    dup2(savedStdout, STDOUT_FILENO);
    // Replay it, so a test failure reported meanwhile is not lost.
    std::fwrite(written.constData(), 1, size_t(written.size()), stdout);
    std::fflush(stdout);
    close(savedStdout);
    close(captureFd);
    qInstallMessageHandler(previous);
}

QStringList OutputCapture::debugLines() const {
    QMutexLocker locker(&lock);
    return captured;
}

QByteArray OutputCapture::standardOutput() {
    std::fflush(stdout);
    QByteArray bytes;
    char buffer[4096];
    ssize_t n;
    // pread leaves the file offset alone; that offset is shared with standard output after dup2,
    // so further writes still append after what is already there.
    for (off_t offset = 0; (n = pread(captureFd, buffer, sizeof buffer, offset)) > 0; offset += n) {
        bytes.append(buffer, int(n));
    }
    return bytes;
}
