// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <memory>

// Keeps the upload buffer of a worker that has gone for the next one, so that a process that runs
// job after job (the print host, a fuzzing harness) allocates and faults in one buffer, not one
// per job. Holds one spare at most; safe from any thread.
class chunkPool {
public:
    static constexpr int chunkLength = 1048575;

    // A spare buffer of chunkLength bytes, or a new one, not filled.
    static std::unique_ptr<char[]> take();
    static void give(std::unique_ptr<char[]> buffer);
};
