// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/wire/fileEntry.h"

#include <QJsonArray>

namespace {

// Every job is local; its path is its name, as the library keeps no folders.
QJsonObject named(const QString &name) {
    return {{QStringLiteral("name"), name},
            {QStringLiteral("path"), name},
            {QStringLiteral("origin"), QStringLiteral("local")}};
}

QJsonObject refs(const QString &resource) {
    return {{QStringLiteral("resource"), resource}};
}

} // namespace

QJsonObject fileEntry::listed(const QString &name, qint64 size, const QDateTime &date,
                              const QString &resource) {
    QJsonObject file = named(name);
    file.insert(QStringLiteral("display"), name);
    file.insert(QStringLiteral("type"), QStringLiteral("machinecode"));
    file.insert(QStringLiteral("typePath"),
                QJsonArray{QStringLiteral("machinecode"), QStringLiteral("gcode")});
    file.insert(QStringLiteral("size"), double(size));
    file.insert(QStringLiteral("date"), double(date.toSecsSinceEpoch()));
    file.insert(QStringLiteral("refs"), refs(resource));
    return file;
}

QJsonObject fileEntry::uploaded(const QString &name, const QString &resource) {
    QJsonObject file = named(name);
    file.insert(QStringLiteral("refs"), refs(resource));
    return file;
}

QJsonObject fileEntry::ofEvent(const QString &name, qint64 size) {
    QJsonObject file = named(name);
    file.insert(QStringLiteral("size"), double(size));
    return file;
}

QJsonObject fileEntry::ofUploadEvent(const QString &name) {
    // The Upload event names where the file went as its target, not its origin.
    QJsonObject file = named(name);
    file.remove(QStringLiteral("origin"));
    file.insert(QStringLiteral("target"), QStringLiteral("local"));
    return file;
}
