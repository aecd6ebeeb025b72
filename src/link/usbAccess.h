// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The USB access layer: the only code that calls libusb. Free functions over two tables indexed
// by device index, the position of a printer (0483:5710) among the matching devices found.

struct usb_device;
struct usb_dev_handle;

constexpr int deviceTableSize = 100;
constexpr int printerVendorId = 0x0483;
constexpr int printerProductId = 0x5710;

// An empty (null) handle entry means "not open": the wrappers then make no transfer.
extern struct usb_device *deviceTable[deviceTableSize];
extern struct usb_dev_handle *handleTable[deviceTableSize];

// Fills deviceTable with the matching devices (rescanning the busses first when initialise is
// non-zero) and empties the entries beyond them. Keeps at most deviceTableSize devices.
// Returns the number of matching devices on the busses, which may exceed deviceTableSize.
int scanDevices(int initialise);

// Opens the device that the last scan stored at index.
// Returns 0 when opened, 1 when not (the handle entry is then empty).
int openDevice(int index);

// Closes the open handle at index and empties its entry.
// Returns 0 when there was nothing to close, else usb_close's result (0 = closed).
int closeDevice(int index);

// Each transfer claims interface 0, makes one library transfer and releases the interface.
// Returns the library's result (bytes moved, or a negative error code), or 1 when no transfer
// was made: the entry is empty, or the claim failed (the handle is then closed and emptied).
int bulkWrite(int index, int endpoint, const char *data, int size, int timeout);
int bulkRead(int index, int endpoint, char *buffer, int size, int timeout);
int interruptWrite(int index, int endpoint, const char *data, int size, int timeout);
int interruptRead(int index, int endpoint, char *buffer, int size, int timeout);
int controlTransfer(int index, int requestType, int request, int value, int requestIndex,
                    char *buffer, int size, int timeout);

// The library's names of the bus and of the device at index (on Linux "001" and "007"), or
// null when the entry is empty.
const char *deviceBusName(int index);
const char *deviceFileName(int index);

// Copies the serial number string of the device at index into buffer (at most size bytes with the
// closing NUL), asked through its open handle, or through one opened and closed for the request.
// Returns the string's length, -1 when the device names none, or -2 when it could not be asked
// (no device at index, the open refused or the request failed), which may change.
int deviceSerialNumber(int index, char *buffer, int size);

// Whether the handle entry at index holds an open handle. A transfer result of 1 is also what
// the wrappers return when they made no transfer; a caller that asked for one byte tells the
// two apart with this.
bool isDeviceOpen(int index);

// The library's description of its last failure, for diagnostics: a refused open or claim names
// the missing permission here.
const char *lastUsbError();
