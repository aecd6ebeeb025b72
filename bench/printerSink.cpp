// SPDX-License-Identifier: GPL-3.0-or-later
#include "printerSink.h"

#include <usb.h>

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <ctime>

// The header leaves usb_dev_handle incomplete; giving it a body here lets the single handle below
// be a real object whose address usb_open can return.
struct usb_dev_handle {
    int unused;
};

namespace printersink {
namespace {

// The first write is the announcement, then jobSize bytes of data, then state queries until the
// run ends.
enum class Phase { Announce, Data, Poll };

struct State {
    Script script;
    Tally tally;
    Phase phase = Phase::Announce;
    QByteArray reply; // what the next read hands back; empty: the read times out
};

// All the fake's state is in one global that start() replaces wholesale, so a job never sees the
// previous job's phase, reply or tally.
State state;
usb_bus bus{};
struct usb_device device {};
usb_dev_handle handle{};

constexpr qint64 nsPerSecond = 1000000000;

// For example, 1500000000 ns becomes {1 s, 500000000 ns}.
timespec toTimespec(qint64 ns) {
    return timespec{time_t(ns / nsPerSecond), long(ns % nsPerSecond)};
}

// Sleeps to an absolute deadline from the write's own start, so a late wake-up shows as
// overshoot instead of shortening the next transfer.
void occupyWire(int size) {
    if (state.script.bytesPerSecond <= 0) {
        return;
    }
    // For example, a 1048575-byte chunk at 1.216e6 bytes per second is modelled as about 862 ms on
    // the wire.
    const qint64 wire = qint64(double(size) * double(nsPerSecond) / state.script.bytesPerSecond);
    const qint64 deadline = monotonicNs() + wire;
    const timespec until = toTimespec(deadline);
    // clock_nanosleep returns the error number itself; because the deadline is absolute, a retry
    // after a signal still ends at the same instant.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
    state.tally.wireNs += wire;
    state.tally.overshootNs += monotonicNs() - deadline;
}

// RUSAGE_THREAD counts only the calling thread, here the worker doing the transfer.
long involuntarySwitches() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nivcsw;
}

void receive(const char *bytes, int size) {
    switch (state.phase) {
    case Phase::Announce:
        state.tally.announcement = QByteArray(bytes, size);
        state.reply = "ok";
        // A job size of 0 skips the data phase, so the next write is taken as a state query.
        state.phase = state.script.jobSize > 0 ? Phase::Data : Phase::Poll;
        return;
    case Phase::Data:
        if (state.tally.dataWrites == 0) {
            state.tally.firstDataNs = monotonicNs();
            // Starting at the negated count means adding the count at the last data write leaves
            // the switches in between.
            state.tally.dataPreemptions = -involuntarySwitches();
        }
        // A write past the job is counted as a surprise but its bytes still go into the tally.
        if (state.tally.dataBytes + size > state.script.jobSize) {
            ++state.tally.surprises;
        }
        state.tally.dataBytes += size;
        ++state.tally.dataWrites;
        if (state.tally.dataBytes >= state.script.jobSize) {
            state.tally.lastDataNs = monotonicNs();
            state.tally.dataPreemptions += involuntarySwitches();
            state.phase = Phase::Poll;
        }
        return;
    case Phase::Poll:
        state.tally.pollUsage.append(processUsage());
        state.tally.pollClockNs.append(monotonicNs());
        if (size != 4 || std::memcmp(bytes, "M700", 4) != 0) {
            ++state.tally.surprises;
        }
        ++state.tally.polls;
        // With busyPolls 10, queries 1 to 10 get "NotPrintFinished" and the 11th gets
        // "PrintFinished"; later queries keep getting "PrintFinished" and call onLastReply again.
        if (state.tally.polls <= state.script.busyPolls) {
            state.reply = "NotPrintFinished";
            return;
        }
        state.reply = "PrintFinished";
        if (state.script.onLastReply) {
            state.script.onLastReply();
        }
        return;
    }
}

int reply(char *bytes, int size) {
    // Each reply serves a single read; a second read without a new write finds it empty.
    if (state.reply.isEmpty()) {
        ++state.tally.surprises;
        return -ETIMEDOUT;
    }
    // A buffer shorter than the reply gets only its first size bytes, and the rest is dropped by
    // the clear.
    const int length = qMin(size, int(state.reply.size()));
    std::memcpy(bytes, state.reply.constData(), size_t(length));
    state.reply.clear();
    return length;
}

} // namespace

void start(Script script) {
    state = State{};
    state.script = std::move(script);
}

Tally tally() {
    return state.tally;
}

Usage processUsage() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ns = [](const timeval &t) {
        return qint64(t.tv_sec) * nsPerSecond + qint64(t.tv_usec) * 1000;
    };
    // sleeps is the voluntary context-switch count, so each blocking wait adds one.
    return Usage{ns(usage.ru_utime) + ns(usage.ru_stime), usage.ru_nvcsw};
}

qint64 monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * nsPerSecond + now.tv_nsec;
}

} // namespace printersink

using namespace printersink;

extern "C" {

void usb_init(void) {}

// Links the single bus and device to each other and sets the descriptor IDs; calling it again
// rewrites the same statics.
int usb_find_busses(void) {
    std::strcpy(bus.dirname, "001");
    bus.devices = &device;
    device.bus = &bus;
    device.descriptor.idVendor = 0x0483;
    device.descriptor.idProduct = 0x5710;
    return 1;
}

int usb_find_devices(void) {
    return 0;
}

struct usb_bus *usb_get_busses(void) {
    return &bus;
}

// Only the sink's own device opens; any other pointer yields a null handle.
usb_dev_handle *usb_open(struct usb_device *dev) {
    return dev == &device ? &handle : nullptr;
}

int usb_close(usb_dev_handle *) {
    return 0;
}

int usb_claim_interface(usb_dev_handle *, int) {
    return 0;
}

int usb_release_interface(usb_dev_handle *, int) {
    return 0;
}

int usb_bulk_write(usb_dev_handle *, int ep, const char *bytes, int size, int) {
    // Only bulk OUT endpoint 0x01 is accepted; pacing runs before receive, so the data timestamps
    // fall after each write's wire time.
    if (ep != 0x01) {
        return -EPIPE;
    }
    occupyWire(size);
    receive(bytes, size);
    return size;
}

int usb_bulk_read(usb_dev_handle *, int ep, char *bytes, int size, int) {
    return ep == 0x81 ? reply(bytes, size) : -EPIPE;
}

// The printer has bulk endpoints only; the access layer still links these.
int usb_interrupt_write(usb_dev_handle *, int, const char *, int, int) {
    return -EPIPE;
}

int usb_interrupt_read(usb_dev_handle *, int, char *, int, int) {
    return -EPIPE;
}

int usb_control_msg(usb_dev_handle *, int, int, int, int, char *, int, int) {
    return -EPIPE;
}

int usb_get_string_simple(usb_dev_handle *, int, char *, size_t) {
    return -EPIPE;
}

// The text is a fixed static buffer, the same on every call.
char *usb_strerror(void) {
    static char text[] = "No error";
    return text;
}

} // extern "C"
