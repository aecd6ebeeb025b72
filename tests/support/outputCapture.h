// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QStringList>

// Captures, while alive, what the code under test writes to the debug stream and to standard
// output.
class OutputCapture {
public:
    OutputCapture();
    ~OutputCapture();
    OutputCapture(const OutputCapture &) = delete;
    OutputCapture &operator=(const OutputCapture &) = delete;

    QStringList debugLines() const;
    // Everything written to standard output so far.
    QByteArray standardOutput();

private:
    int savedStdout;
    int captureFd;
};
