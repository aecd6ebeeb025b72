// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// A thread of its own for the file work of uploads, so that a slow disk stalls only the uploads
// and never the HTTP loop. Tasks run one after the other in the order posted; after each, wake
// is called so the loop looks at what changed. The thread takes the signal mask of the one that
// makes it.
class diskWriter {
public:
    explicit diskWriter(std::function<void()> wake);
    // Runs what is still posted, then ends the thread.
    ~diskWriter();
    diskWriter(const diskWriter &) = delete;
    diskWriter &operator=(const diskWriter &) = delete;

    // From any thread.
    void post(std::function<void()> task);

private:
    void run();

    std::function<void()> wake;
    std::mutex lock;
    std::condition_variable posted;
    std::deque<std::function<void()>> tasks;
    bool ending = false;
    std::thread worker;
};
