// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringList>

// What usbprint-send was asked to do, read from its arguments (without the program name).
class commandLine {
public:
    enum class mode { send, list, status, help, version, invalid };

    static commandLine parse(const QStringList &arguments);
    // The --help text: the interface, the output, the exit codes, what to do when refused.
    static QString helpText();

    mode what = mode::invalid;
    int printerIndex = 0;
    QString printerSerial; // --printer named a serial number, not an index
    QString name;          // --name, empty when not given
    bool follow = true;
    bool quiet = false;
    QString notify; // --notify: an Apprise configuration file; empty: the default, if it exists
    QString file;
    QString error; // for mode::invalid: what is wrong, in one line
};
