// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A fake of the libusb 0.1 API for tests. A test builds the bus list and scripts the printer's
// transfers; the fake records every call and flags every misuse a real library would punish.

#include <QByteArray>
#include <QSemaphore>
#include <QString>
#include <QStringList>
#include <QVector>

#include <climits>

struct usb_dev_handle;
struct usb_device;

namespace fakeusb {

struct DeviceId {
    int vendor;
    int product;
    // The device's serial number string; null: its descriptor names none.
    const char *serial = nullptr;
};
inline constexpr DeviceId printer{0x0483, 0x5710};

// One scripted transfer. A write accepts the whole buffer unless result says otherwise; a read
// hands back bytes (cut to the size asked) and returns their count unless result says otherwise.
// delayMs untilReleased holds the transfer until the test calls release(), however slow or fast
// the machine.
struct Step {
    static constexpr int automatic = INT_MIN;
    static constexpr int untilReleased = -1;
    int result = automatic;
    QByteArray bytes;
    int delayMs = 0;
    // The transfer waits until the test releases one of it, however slow the machine.
    QSemaphore *gate = nullptr;
};

struct Call {
    QString function;
    usb_dev_handle *handle = nullptr;
    int endpoint = 0;
    QByteArray data; // what a write offered, or what a read handed back
    int size = 0;
    int timeout = 0;
    int result = 0;
    // The setup packet of a control transfer.
    int requestType = 0;
    int request = 0;
    int value = 0;
    int requestIndex = 0;
};

// Back to no bus list, no script, no log; forgets every handle and lets a held transfer go.
void reset();
// Lets every transfer held by an untilReleased step go on.
void release();
// How many transfers an untilReleased step holds now.
int held();
// The log keeps at most upTo bytes of each write, so a job of hundreds of MiB costs no copy of
// itself; until the next reset.
void keepWrittenBytes(int upTo);
// The busses (each a list of devices, in order) that the next usb_find_busses publishes.
void setBusses(const QVector<QVector<DeviceId>> &busses);
// The record of device number device on bus number bus of the published list, or null.
struct usb_device *publishedDevice(int bus, int device);

// The device a handle was opened on, or null for a handle the fake never gave.
const struct usb_device *openedDevice(const usb_dev_handle *handle);

// A refused open or claim leaves error as the library's last error text.
void failOpen(bool fail, const QString &error = QStringLiteral("Permission denied"));
// The n-th claim since the reset (counting from 1) fails with -EPERM.
void failClaim(int n, const QString &error =
                          QStringLiteral("could not claim interface 0: Operation not permitted"));
void setCloseResult(int result);
// Transfers answer these steps in order; with none left a write accepts everything and a
// read times out (-110) at once.
void queueWrite(const Step &step);
void queueRead(const Step &step);
void queueReads(const QStringList &replies);

// Every call made, in order, with the result it returned.
QVector<Call> calls();
QStringList callNames();
// The bytes each write handed to an endpoint, counting only what the device accepted.
QVector<QByteArray> writes(int endpoint);
// Misuse seen: a closed or unknown handle, a transfer without a claim, a close mid-transfer.
QStringList violations();
int closeCount();

} // namespace fakeusb
