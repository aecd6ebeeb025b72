// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QVector>

// The printers attached, in the order of their device index: what a front end lists and how it
// names the one it uses.
class printerList {
public:
    struct printer {
        int index = 0;
        QString bus;    // the library's bus name, "001" on Linux
        QString device; // the library's device name, "007" on Linux
        QString serial; // empty when the printer names none
    };

    // Rescans the busses. With serials, asks each printer for its serial number, through a handle
    // opened for the request where it is not open.
    static QVector<printer> scan(bool serials = true);
    // Whether a choice names a printer by its serial number: anything but a plain decimal index.
    static bool isSerial(const QString &choice);
    // The device index of the printer that choice names: an index as --list shows it, or a
    // serial number. Returns -1 when none matches.
    static int find(const QVector<printer> &printers, const QString &choice);
    // "bus 001 device 007" for the printer the last scan found at index, or empty.
    static QString nameAt(int index);
};
