// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <memory>

class QLockFile;

// Makes one printer exclusive to one process for the length of a job: a lock file in the user's
// runtime folder, named after the printer's bus and device. The lock dies with its process, so a
// crashed program never blocks the next one.
class printerLock {
public:
    printerLock();
    ~printerLock();

    // Takes the lock of the printer at bus/device. Returns false when another live process holds
    // it (holder() then names that process). A lock file that cannot be made at all does not
    // stop the job: it returns true and says so on the debug output.
    bool acquire(const QString &bus, const QString &device);
    void release();

    // The process holding the printer after a failed acquire, e.g. "usbprint (pid 4242)".
    QString holder() const;

    // The live process other than this one that holds the printer at bus/device, named as
    // holder() names it, or empty; looks without taking the lock.
    static QString heldBy(const QString &bus, const QString &device);

    // The lock file's path for a printer, in the runtime folder.
    static QString pathFor(const QString &bus, const QString &device);

private:
    std::unique_ptr<QLockFile> file;
    QString holderText;
};
