// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>

// A stored job in every shape OctoPrint's clients are sent it: the listing, the upload's answer,
// the job's events and the Upload event. One builder, so that no shape names a file otherwise.
// resource: the job's URL under /api/files/local.
namespace fileEntry {
QJsonObject listed(const QString &name, qint64 size, const QDateTime &date,
                   const QString &resource);
QJsonObject uploaded(const QString &name, const QString &resource);
// PrintStarted, PrintDone, PrintFailed, Disconnected.
QJsonObject ofEvent(const QString &name, qint64 size);
QJsonObject ofUploadEvent(const QString &name);
} // namespace fileEntry
