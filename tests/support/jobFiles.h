// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

// A scratch folder for job files, and a clean USB layer for each test.
class JobFiles {
public:
    JobFiles();

    // Writes bytes to name in the scratch folder and returns the full path.
    QString write(const QString &name, const QByteArray &bytes);
    QString path(const QString &name) const;
    // A job of size zero bytes at path that takes no room on disk (sparse), for jobs of hundreds
    // of MiB; returns path.
    static QString sparse(const QString &path, qint64 size);

    // G-code-like text of exactly size bytes, with no NUL.
    static QByteArray text(qint64 size);
    // Empties the layer's tables and resets the fake library, for a test that starts afresh.
    static void resetUsb();

private:
    QTemporaryDir folder;
};
