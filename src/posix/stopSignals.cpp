// SPDX-License-Identifier: GPL-3.0-or-later
#include "posix/stopSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

const int handled[] = {SIGINT, SIGTERM, SIGHUP};

// Read by the handler on whichever thread the signal lands, so an atomic: a volatile
// sig_atomic_t is safe only for a handler on the thread that writes it.
std::atomic<int> writeEnd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may not take a lock");

void onSignal(int signalNumber) {
    const int savedErrno = errno;
    const unsigned char number = static_cast<unsigned char>(signalNumber);
    // A full pipe drops the byte: a stop is already on its way.
    [[maybe_unused]] const ssize_t written = write(writeEnd.load(), &number, 1);
    errno = savedErrno;
}

sigset_t handledSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signalNumber : handled) {
        sigaddset(&set, signalNumber);
    }
    return set;
}

} // namespace

stopSignals::stopSignals(QObject *parent) : QObject(parent) {
    if (pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
        qFatal("%s: cannot make a pipe for signals",
               qPrintable(QCoreApplication::applicationName()));
    }
    writeEnd = pipeEnds[1];
    notifier = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &stopSignals::readPipe);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : handled) {
        sigaction(signalNumber, &action, nullptr);
    }
}

stopSignals::~stopSignals() {
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : handled) {
        sigaction(signalNumber, &action, nullptr);
    }
    writeEnd = -1;
    delete notifier;
    close(pipeEnds[0]);
    close(pipeEnds[1]);
}

void stopSignals::startShielded(QThread &thread) {
    const sigset_t set = handledSet();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &set, &previous);
    thread.start();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void stopSignals::readPipe() {
    unsigned char number = 0;
    while (read(pipeEnds[0], &number, 1) == 1) {
        emit received(number);
    }
}
