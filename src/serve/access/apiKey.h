// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

// The key every request under /api and /plugin carries: 32 hex characters from the system's
// random source, kept in a file only the user may read.
class apiKey {
public:
    // $XDG_CONFIG_HOME/usbprint/api-key, ~/.config/usbprint/api-key by default.
    static QString defaultPath();
    // Reads the key at path, or makes it there (folder 0700, file 0600) when there is none.
    // Returns false with error set when neither works.
    bool loadOrCreate(const QString &path, QString &error);

    const QByteArray &text() const { return key; }
    // Compares in a time that does not depend on where candidate first differs.
    bool matches(const QByteArray &candidate) const;

    static constexpr int length = 32;

private:
    QByteArray key;
};
