// SPDX-License-Identifier: GPL-3.0-or-later
#include "fakeUsb.h"

#include <usb.h>

#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QWaitCondition>

#include <cstring>
#include <deque>
#include <map>

// The fake's handle carries only an id; handles live in State::handles, a deque, so their
// addresses stay fixed while more are opened.
struct usb_dev_handle {
    // The number of handles opened before it since the last reset: 0, 1, 2 and so on.
    int id;
};

namespace fakeusb {
namespace {

// usb_open sets Open, a granted claim sets Claimed, usb_release_interface sets Open again, and
// usb_close sets Closed; a Closed entry stays in the map, so later use is reported as on a closed
// handle, not an unknown one.
enum class HandleState { Open, Claimed, Closed };

// Where a device with a serial number keeps it among its strings.
constexpr uint8_t serialStringIndex = 3;

// record is the usb_bus given to the code under test; devices is a deque so that adding a device
// never moves those whose next and prev pointers are already set.
struct Bus {
    usb_bus record{};
    std::deque<struct usb_device> devices;
};

// All the fake's state, replaced wholesale by reset(); every access happens under lock.
struct State {
    // Set by setBusses, and turned into records only by the next usb_find_busses.
    QVector<QVector<DeviceId>> pendingBusses;
    // Old lists stay allocated, so a stale record is a logic error, never a crash.
    std::deque<std::deque<Bus>> publishedLists;
    usb_bus *busList = nullptr;
    bool openFails = false;
    QByteArray openError;
    // Keyed by the ordinal of the claim, counting from 1.
    QMap<int, QByteArray> claimErrors;
    QByteArray lastError = "No error";
    // Counts every claim on a valid handle, whether granted or refused.
    int claims = 0;
    int closeResult = 0;
    QVector<Step> writeSteps;
    QVector<Step> readSteps;
    std::deque<usb_dev_handle> handles;
    std::map<const usb_dev_handle *, HandleState> handleStates;
    // Transfers started and not yet finished, per handle; usb_close checks it.
    std::map<const usb_dev_handle *, int> inFlight;
    std::map<const usb_dev_handle *, const struct usb_device *> handleDevices;
    std::map<const struct usb_device *, QByteArray> serials;
    QVector<Call> calls;
    QStringList violations;
    int closes = 0;
    // INT_MAX keeps every byte of each write.
    int keptWriteBytes = INT_MAX;
};

// Guards state, releases and heldNow; a held transfer's wait gives it up.
QMutex lock;
State state;
// Outlive a reset, so that a transfer held across it is let go.
QWaitCondition released;
// A generation count: a held transfer waits until it changes from the value it saw, so only a
// release or reset made after it began waiting lets it go.
quint64 releases = 0;
int heldNow = 0;

// A device from an earlier published list is not found here, so opening a stale record counts as a
// violation.
bool isPublishedDevice(const struct usb_device *device) {
    for (const usb_bus *bus = state.busList; bus; bus = bus->next) {
        for (const struct usb_device *d = bus->devices; d; d = d->next) {
            if (d == device) {
                return true;
            }
        }
    }
    return false;
}

// Checks the handle is one the fake opened and has not closed; records a violation if not.
bool checkHandle(const char *function, usb_dev_handle *handle) {
    const auto it = state.handleStates.find(handle);
    if (it == state.handleStates.end()) {
        state.violations << QStringLiteral("%1 on an unknown handle").arg(function);
        return false;
    }
    if (it->second == HandleState::Closed) {
        state.violations << QStringLiteral("%1 on a closed handle").arg(function);
        return false;
    }
    return true;
}

// Steps are used first in, first out; fallback stands in once the queue is empty.
Step takeStep(QVector<Step> &steps, const Step &fallback) {
    return steps.isEmpty() ? fallback : steps.takeFirst();
}

// Runs one scripted transfer; call holds the function, handle and arguments.
int transfer(Call call, char *bytes, bool isWrite) {
    QMutexLocker locker(&lock);
    const QByteArray name = call.function.toLatin1();
    const char *function = name.constData();
    usb_dev_handle *handle = call.handle;
    const int size = call.size;
    // A bad handle uses no step and is logged with -EBADF.
    if (!checkHandle(function, handle)) {
        call.result = -EBADF;
        state.calls << call;
        return call.result;
    }
    // An unclaimed transfer is flagged but still runs.
    if (state.handleStates[handle] != HandleState::Claimed) {
        state.violations << QStringLiteral("%1 without a claimed interface").arg(function);
    }
    // With nothing queued, a write accepts all of size, and a read times out at once with no
    // bytes.
    const Step step = isWrite ? takeStep(state.writeSteps, Step{})
                              : takeStep(state.readSteps, Step{-ETIMEDOUT, {}, 0});
    // Counted before any wait, so a usb_close during a hold or a delay is flagged.
    ++state.inFlight[handle];
    if (step.delayMs == Step::untilReleased) {
        const quint64 heldAt = releases;
        ++heldNow;
        // The loop ignores spurious wakeups; the wait releases lock while it blocks.
        while (releases == heldAt) {
            released.wait(&lock);
        }
        --heldNow;
    }
    // Unlocked for the sleep and the gate, so the test and other threads can use the fake
    // meanwhile; an untilReleased step (-1) skips the sleep.
    locker.unlock();
    if (step.delayMs > 0) {
        QThread::msleep(ulong(step.delayMs));
    }
    if (step.gate) {
        step.gate->acquire();
    }
    locker.relock();
    --state.inFlight[handle];
    if (isWrite) {
        // The log keeps the accepted bytes, cut to keptWriteBytes: with size 100, result 60 and 16
        // kept, 16 bytes are logged; a negative result logs none.
        call.result = step.result == Step::automatic ? size : step.result;
        call.data = QByteArray(bytes, qBound(0, call.result, qMin(size, state.keptWriteBytes)));
    } else {
        // A 3-byte reply asked with size 64 copies 3 bytes and returns 3 unless the step scripts
        // another result.
        const int copied = qMin(int(step.bytes.size()), size);
        std::memcpy(bytes, step.bytes.constData(), size_t(copied));
        call.data = step.bytes.left(copied);
        call.result = step.result == Step::automatic ? copied : step.result;
    }
    state.calls << call;
    return call.result;
}

// The caller holds lock.
void record(const char *function, usb_dev_handle *handle, int result) {
    state.calls << Call{QString::fromLatin1(function), handle, 0, {}, 0, 0, result};
}

} // namespace

void reset() {
    QMutexLocker locker(&lock);
    // releases and heldNow live outside State, so they survive the reset, and the bump frees any
    // held transfer.
    state = State{};
    ++releases;
    released.wakeAll();
}

// Frees only transfers already waiting; one that starts later waits for the next release.
void release() {
    QMutexLocker locker(&lock);
    ++releases;
    released.wakeAll();
}

int held() {
    QMutexLocker locker(&lock);
    return heldNow;
}

void keepWrittenBytes(int upTo) {
    QMutexLocker locker(&lock);
    state.keptWriteBytes = upTo;
}

void setBusses(const QVector<QVector<DeviceId>> &busses) {
    QMutexLocker locker(&lock);
    state.pendingBusses = busses;
}

// Both indexes count from 0; either one out of range gives null.
struct usb_device *publishedDevice(int bus, int device) {
    QMutexLocker locker(&lock);
    const struct usb_bus *b = state.busList;
    for (int i = 0; b && i < bus; ++i) {
        b = b->next;
    }
    struct usb_device *d = b ? b->devices : nullptr;
    for (int i = 0; d && i < device; ++i) {
        d = d->next;
    }
    return d;
}

const struct usb_device *openedDevice(const usb_dev_handle *handle) {
    QMutexLocker locker(&lock);
    const auto it = state.handleDevices.find(handle);
    return it == state.handleDevices.end() ? nullptr : it->second;
}

void failOpen(bool fail, const QString &error) {
    QMutexLocker locker(&lock);
    state.openFails = fail;
    state.openError = error.toLatin1();
}

void failClaim(int n, const QString &error) {
    QMutexLocker locker(&lock);
    state.claimErrors[n] = error.toLatin1();
}

void setCloseResult(int result) {
    QMutexLocker locker(&lock);
    state.closeResult = result;
}

void queueWrite(const Step &step) {
    QMutexLocker locker(&lock);
    state.writeSteps << step;
}

void queueRead(const Step &step) {
    QMutexLocker locker(&lock);
    state.readSteps << step;
}

void queueReads(const QStringList &replies) {
    for (const QString &reply : replies) {
        queueRead(Step{Step::automatic, reply.toLatin1(), 0});
    }
}

QVector<Call> calls() {
    QMutexLocker locker(&lock);
    // A copy of its own, made under the lock: a shared one would be copied on the reader's first
    // write, outside the lock, while the fake appends to it on the worker's thread.
    QVector<Call> copy = state.calls;
    copy.detach();
    return copy;
}

// Takes its own copy through calls(), so it reads under lock.
QStringList callNames() {
    QStringList names;
    for (const Call &call : calls()) {
        names << call.function;
    }
    return names;
}

QVector<QByteArray> writes(int endpoint) {
    QVector<QByteArray> result;
    for (const Call &call : calls()) {
        // Matches bulk and interrupt writes only; control messages are never counted here.
        if (call.function.endsWith(QLatin1String("_write")) && call.endpoint == endpoint) {
            result << call.data;
        }
    }
    return result;
}

QStringList violations() {
    QMutexLocker locker(&lock);
    return state.violations;
}

int closeCount() {
    QMutexLocker locker(&lock);
    return state.closes;
}

} // namespace fakeusb

using namespace fakeusb;

extern "C" {

void usb_init(void) {
    QMutexLocker locker(&lock);
    record("usb_init", nullptr, 0);
}

// Each call publishes a fresh list and leaves earlier lists allocated; with no busses pending, the
// list is emptied and 0 is returned.
int usb_find_busses(void) {
    QMutexLocker locker(&lock);
    if (state.pendingBusses.isEmpty()) {
        state.busList = nullptr;
        record("usb_find_busses", nullptr, 0);
        return 0;
    }
    std::deque<Bus> &buses = state.publishedLists.emplace_back(state.pendingBusses.size());
    for (int b = 0; b < state.pendingBusses.size(); ++b) {
        Bus &bus = buses[size_t(b)];
        // Bus b gets the name "001" for b 0, "002" for b 1, and so on.
        std::snprintf(bus.record.dirname, sizeof bus.record.dirname, "%03d", b + 1);
        for (const DeviceId &id : state.pendingBusses[b]) {
            struct usb_device &device = bus.devices.emplace_back();
            device.bus = &bus.record;
            device.descriptor.idVendor = uint16_t(id.vendor);
            device.descriptor.idProduct = uint16_t(id.product);
            if (id.serial) {
                state.serials[&device] = QByteArray(id.serial);
                device.descriptor.iSerialNumber = serialStringIndex;
            }
            // The count just after emplace_back, so the first device is named "001".
            std::snprintf(device.filename, sizeof device.filename, "%03d", int(bus.devices.size()));
        }
        // Linked only after all devices are added.
        for (size_t d = 0; d < bus.devices.size(); ++d) {
            bus.devices[d].next = d + 1 < bus.devices.size() ? &bus.devices[d + 1] : nullptr;
            bus.devices[d].prev = d > 0 ? &bus.devices[d - 1] : nullptr;
        }
        bus.record.devices = bus.devices.empty() ? nullptr : &bus.devices.front();
        bus.record.next = size_t(b) + 1 < buses.size() ? &buses[size_t(b) + 1].record : nullptr;
        bus.record.prev = b > 0 ? &buses[size_t(b) - 1].record : nullptr;
    }
    // buses is not empty here, because pendingBusses was not.
    state.busList = &buses.front().record;
    record("usb_find_busses", nullptr, int(buses.size()));
    return int(buses.size());
}

int usb_find_devices(void) {
    QMutexLocker locker(&lock);
    record("usb_find_devices", nullptr, 0);
    return 0;
}

struct usb_bus *usb_get_busses(void) {
    QMutexLocker locker(&lock);
    return state.busList;
}

// A refused open leaves openError as the last error text; a granted one maps the handle to its
// device for openedDevice and usb_get_string_simple.
usb_dev_handle *usb_open(struct usb_device *device) {
    QMutexLocker locker(&lock);
    if (!device || !isPublishedDevice(device)) {
        state.violations << QStringLiteral("usb_open of a device not in the bus list");
        record("usb_open", nullptr, 0);
        return nullptr;
    }
    if (state.openFails) {
        state.lastError = state.openError;
        record("usb_open", nullptr, 0);
        return nullptr;
    }
    usb_dev_handle *handle = &state.handles.emplace_back(usb_dev_handle{int(state.handles.size())});
    state.handleStates[handle] = HandleState::Open;
    state.handleDevices[handle] = device;
    record("usb_open", handle, 0);
    return handle;
}

// An unknown or closed handle still gets closeResult, but only a valid close is counted in closes.
int usb_close(usb_dev_handle *handle) {
    QMutexLocker locker(&lock);
    if (checkHandle("usb_close", handle)) {
        // operator[] creates a zero count for a handle with no transfers.
        if (state.inFlight[handle] > 0) {
            state.violations << QStringLiteral("usb_close while a transfer is in flight");
        }
        state.handleStates[handle] = HandleState::Closed;
        ++state.closes;
    }
    record("usb_close", handle, state.closeResult);
    return state.closeResult;
}

int usb_claim_interface(usb_dev_handle *handle, int interface) {
    QMutexLocker locker(&lock);
    int result = -EBADF;
    if (checkHandle("usb_claim_interface", handle)) {
        if (interface != 0) {
            state.violations << QStringLiteral("claim of interface %1").arg(interface);
        }
        // The ordinal is bumped before the lookup: failClaim(2) refuses the second claim and
        // grants the first and third.
        const auto refusal = state.claimErrors.constFind(++state.claims);
        if (refusal != state.claimErrors.cend()) {
            state.lastError = *refusal;
            result = -EPERM;
        } else {
            state.handleStates[handle] = HandleState::Claimed;
            result = 0;
        }
    }
    record("usb_claim_interface", handle, result);
    return result;
}

int usb_release_interface(usb_dev_handle *handle, int interface) {
    QMutexLocker locker(&lock);
    int result = -EBADF;
    if (checkHandle("usb_release_interface", handle)) {
        if (interface != 0 || state.handleStates[handle] != HandleState::Claimed) {
            state.violations << QStringLiteral("release of an interface not claimed");
        }
        // Back to Open even when flagged, so the next transfer is checked as unclaimed.
        state.handleStates[handle] = HandleState::Open;
        result = 0;
    }
    record("usb_release_interface", handle, result);
    return result;
}

int usb_bulk_write(usb_dev_handle *handle, int ep, const char *bytes, int size, int timeout) {
    // The const_cast is only for transfer's signature; a write only copies from bytes.
    return transfer(Call{"usb_bulk_write", handle, ep, {}, size, timeout},
                    const_cast<char *>(bytes), true);
}

int usb_bulk_read(usb_dev_handle *handle, int ep, char *bytes, int size, int timeout) {
    return transfer(Call{"usb_bulk_read", handle, ep, {}, size, timeout}, bytes, false);
}

int usb_interrupt_write(usb_dev_handle *handle, int ep, const char *bytes, int size, int timeout) {
    return transfer(Call{"usb_interrupt_write", handle, ep, {}, size, timeout},
                    const_cast<char *>(bytes), true);
}

int usb_interrupt_read(usb_dev_handle *handle, int ep, char *bytes, int size, int timeout) {
    return transfer(Call{"usb_interrupt_read", handle, ep, {}, size, timeout}, bytes, false);
}

int usb_control_msg(usb_dev_handle *handle, int requesttype, int request, int value, int index,
                    char *bytes, int size, int timeout) {
    Call call{"usb_control_msg", handle, 0, {}, size, timeout};
    call.requestType = requesttype;
    call.request = request;
    call.value = value;
    call.requestIndex = index;
    // The USB_ENDPOINT_IN bit of requesttype picks the direction: set means a read that takes a
    // read step; clear means a write. The endpoint is logged as 0.
    return transfer(call, bytes, (requesttype & USB_ENDPOINT_IN) == 0);
}

int usb_get_string_simple(usb_dev_handle *handle, int index, char *buffer, size_t size) {
    QMutexLocker locker(&lock);
    int result = -EBADF;
    if (checkHandle("usb_get_string_simple", handle)) {
        // A device stalls the request for a string it does not have.
        result = -EPIPE;
        const auto serial = state.serials.find(state.handleDevices[handle]);
        // A serial "ABC123" with size 4 copies "ABC", adds the NUL, and returns 3.
        if (index == serialStringIndex && serial != state.serials.end() && size > 0) {
            const QByteArray &text = serial->second;
            result = int(qMin(size_t(text.size()), size - 1));
            std::memcpy(buffer, text.constData(), size_t(result));
            buffer[result] = '\0';
        }
    }
    record("usb_get_string_simple", handle, result);
    return result;
}

char *usb_strerror(void) {
    QMutexLocker locker(&lock);
    // Points into lastError, so it stays valid only until the next refusal or reset replaces that
    // text.
    return state.lastError.data();
}

} // extern "C"
