// SPDX-License-Identifier: GPL-3.0-or-later
#include "jobFiles.h"

#include "fakeUsb.h"
#include "link/usbAccess.h"

#include <QFile>

#include <algorithm>

namespace {

// Printer locks go to a runtime folder of this test process alone: suites run side by side,
// each with its own fake printer at the same bus and device.
void privateRuntimeFolder() {
    static QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
}

} // namespace

JobFiles::JobFiles() {
    privateRuntimeFolder();
}

QString JobFiles::write(const QString &name, const QByteArray &bytes) {
    QFile file(path(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        qFatal("cannot write job file %s", qPrintable(file.fileName()));
    }
    return file.fileName();
}

QString JobFiles::sparse(const QString &path, qint64 size) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !file.resize(size)) {
        qFatal("cannot make job file %s", qPrintable(path));
    }
    return path;
}

QString JobFiles::path(const QString &name) const {
    return folder.filePath(name);
}

QByteArray JobFiles::text(qint64 size) {
    static const QByteArray line = "G1 X10.5 Y20.25 E0.125\n";
    QByteArray bytes;
    bytes.reserve(int(size));
    while (bytes.size() < size) {
        bytes += line;
    }
    bytes.truncate(int(size));
    return bytes;
}

void JobFiles::resetUsb() {
    privateRuntimeFolder();
    std::fill(std::begin(deviceTable), std::end(deviceTable), nullptr);
    std::fill(std::begin(handleTable), std::end(handleTable), nullptr);
    fakeusb::reset();
}
