// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/store/diskWriter.h"

#include <utility>

diskWriter::diskWriter(std::function<void()> wake) : wake(std::move(wake)) {
    // The thread starts in the body, after every member is initialized, because run() uses lock,
    // tasks and wake at once.
    worker = std::thread([this] { run(); });
}

diskWriter::~diskWriter() {
    {
        std::lock_guard<std::mutex> hold(lock);
        ending = true;
    }
    posted.notify_one();
    worker.join();
}

void diskWriter::post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> hold(lock);
        tasks.push_back(std::move(task));
    }
    posted.notify_one();
}

void diskWriter::run() {
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
        // The predicate guards against spurious wakeups. Once ending is set, the loop still
        // empties the queue and returns only when nothing is left.
        posted.wait(hold, [this] { return ending || !tasks.empty(); });
        if (tasks.empty()) {
            return;
        }
        std::function<void()> task = std::move(tasks.front());
        tasks.pop_front();
        // Unlocked while the task and wake run, so post() from other threads never waits on slow
        // disk work.
        hold.unlock();
        task();
        wake();
        hold.lock();
    }
}
