// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/usbAccess.h"

#include <usb.h>

// Entries point into the library's bus list as of the last scan, in bus order; openDevice and
// deviceSerialNumber check the current list before using one.
struct usb_device *deviceTable[deviceTableSize] = {};
// Set only by openDevice; emptied by closeDevice or by a refused claim in withClaimedInterface;
// deviceSerialNumber borrows an entry but never closes it.
struct usb_dev_handle *handleTable[deviceTableSize] = {};

namespace {

bool isPrinter(const struct usb_device *device) {
    return device->descriptor.idVendor == printerVendorId &&
           device->descriptor.idProduct == printerProductId;
}

bool isValidIndex(int index) {
    return index >= 0 && index < deviceTableSize;
}

// Whether the library's current bus list still holds a matching device at index.
bool busListHoldsPrinter(int index) {
    // Walks the busses in the same order as scanDevices, so index names the same position: with
    // two printers attached, index 1 matches the second; with one, it returns false.
    int count = 0;
    for (struct usb_bus *bus = usb_get_busses(); bus; bus = bus->next) {
        for (struct usb_device *device = bus->devices; device; device = device->next) {
            if (isPrinter(device) && count++ == index) {
                return true;
            }
        }
    }
    return false;
}

// Claims interface 0 around one library transfer; see the header for the result.
template <typename Transfer> int withClaimedInterface(int index, Transfer transfer) {
    // 1 also equals a successful one-byte transfer, which is why callers ask isDeviceOpen
    // afterwards.
    if (!isValidIndex(index) || !handleTable[index]) {
        return 1;
    }
    usb_dev_handle *handle = handleTable[index];
    // A refused claim leaves the entry empty, so isDeviceOpen turns false and callers can tell a
    // refused claim from a failed transfer.
    if (usb_claim_interface(handle, 0) < 0) {
        usb_close(handle);
        handleTable[index] = nullptr;
        return 1;
    }
    const int result = transfer(handle);
    // Released after every transfer, failed or not, so the interface is never held between calls.
    usb_release_interface(handle, 0);
    return result;
}

} // namespace

int scanDevices(int initialise) {
    // With zero, the library's existing bus list is reused as it stands.
    if (initialise != 0) {
        usb_init();
        usb_find_busses();
        usb_find_devices();
    }
    int count = 0;
    for (struct usb_bus *bus = usb_get_busses(); bus; bus = bus->next) {
        for (struct usb_device *device = bus->devices; device; device = device->next) {
            if (!isPrinter(device)) {
                continue;
            }
            // Devices past the table are still counted: with 105 printers it returns 105, and
            // indices 100 to 104 fail isValidIndex.
            if (count < deviceTableSize) {
                deviceTable[count] = device;
            }
            ++count;
        }
    }
    // Clears pointers left from an earlier scan that found more devices.
    for (int i = count; i < deviceTableSize; ++i) {
        deviceTable[i] = nullptr;
    }
    return count;
}

int openDevice(int index) {
    if (!isValidIndex(index)) {
        return 1;
    }
    // Emptied first, so every failure below leaves the entry null as the header promises.
    handleTable[index] = nullptr;
    // Both checks are needed: the table may still point at a device that the library's current
    // list no longer holds.
    if (!busListHoldsPrinter(index) || !deviceTable[index]) {
        return 1;
    }
    handleTable[index] = usb_open(deviceTable[index]);
    return handleTable[index] ? 0 : 1;
}

int closeDevice(int index) {
    // An open handle is closed even if a later scan lost its device, so it never leaks.
    if (!isValidIndex(index) || !handleTable[index]) {
        return 0;
    }
    const int result = usb_close(handleTable[index]);
    handleTable[index] = nullptr;
    return result;
}

int bulkWrite(int index, int endpoint, const char *data, int size, int timeout) {
    return withClaimedInterface(index, [&](usb_dev_handle *handle) {
        // libusb-win32 declares the buffer non-const; the library only reads it.
        return usb_bulk_write(handle, endpoint, const_cast<char *>(data), size, timeout);
    });
}

int bulkRead(int index, int endpoint, char *buffer, int size, int timeout) {
    return withClaimedInterface(index, [&](usb_dev_handle *handle) {
        return usb_bulk_read(handle, endpoint, buffer, size, timeout);
    });
}

int interruptWrite(int index, int endpoint, const char *data, int size, int timeout) {
    return withClaimedInterface(index, [&](usb_dev_handle *handle) {
        // libusb-win32 declares the buffer non-const; the library only reads it.
        return usb_interrupt_write(handle, endpoint, const_cast<char *>(data), size, timeout);
    });
}

int interruptRead(int index, int endpoint, char *buffer, int size, int timeout) {
    return withClaimedInterface(index, [&](usb_dev_handle *handle) {
        return usb_interrupt_read(handle, endpoint, buffer, size, timeout);
    });
}

int controlTransfer(int index, int requestType, int request, int value, int requestIndex,
                    char *buffer, int size, int timeout) {
    return withClaimedInterface(index, [&](usb_dev_handle *handle) {
        return usb_control_msg(handle, requestType, request, value, requestIndex, buffer, size,
                               timeout);
    });
}

const char *deviceBusName(int index) {
    if (!isValidIndex(index) || !deviceTable[index] || !deviceTable[index]->bus) {
        return nullptr;
    }
    return deviceTable[index]->bus->dirname;
}

const char *deviceFileName(int index) {
    if (!isValidIndex(index) || !deviceTable[index]) {
        return nullptr;
    }
    return deviceTable[index]->filename;
}

int deviceSerialNumber(int index, char *buffer, int size) {
    if (!buffer || size <= 0) {
        return -1;
    }
    buffer[0] = '\0';
    if (!isValidIndex(index) || !deviceTable[index] || !busListHoldsPrinter(index)) {
        return -2;
    }
    if (deviceTable[index]->descriptor.iSerialNumber == 0) {
        return -1;
    }
    // The open handle is used when there is one; otherwise a temporary handle is opened for this
    // one request.
    usb_dev_handle *handle = handleTable[index] ? handleTable[index] : usb_open(deviceTable[index]);
    if (!handle) {
        return -2;
    }
    const int length = usb_get_string_simple(handle, deviceTable[index]->descriptor.iSerialNumber,
                                             buffer, size_t(size));
    // Only the temporary handle is closed; a borrowed one stays open for the job.
    if (handle != handleTable[index]) {
        usb_close(handle);
    }
    // The buffer is cleared on failure, so a caller never reads half a serial number.
    if (length < 0) {
        buffer[0] = '\0';
        return -2;
    }
    return length;
}

bool isDeviceOpen(int index) {
    return isValidIndex(index) && handleTable[index];
}

const char *lastUsbError() {
    return usb_strerror();
}
