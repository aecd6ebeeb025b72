// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

class QIODevice;
class terminalReporter;

// --list: one line per printer found to out ("0  bus 001 device 007  serial 3A1F"), in the
// order --printer counts them; no printer is an error on the reporter. Returns the exit code.
int listPrinters(QIODevice &out, terminalReporter &reporter);
