// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What main settles before the window exists.

// Handles a command line of only --help or --version: prints and returns the exit code, or -1
// for any other command line, which picks the job file as always.
int answerInfoOption(int argc, char **argv);

// Whether the window can be shown: without a display the program says what to use instead.
// A platform chosen on the command line or in QT_QPA_PLATFORM is left to Qt.
bool displayAvailable(int argc, char **argv);

// Constructing the application with a display that cannot be reached ends the process with the
// same one line and exit code 1, instead of Qt's abort. Call before constructing it; the
// messages held back meanwhile are passed on by endGuardedStart.
void beginGuardedStart();
void endGuardedStart();

// The line for a missing display.
extern const char noDisplayMessage[];
