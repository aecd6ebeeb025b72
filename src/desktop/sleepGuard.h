// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QPointer>

#include <memory>

class desktopBus;

// Keeps the machine from going to sleep while held, through a logind inhibitor lock on the
// system bus. Holds at most one lock.
class sleepGuard : public QObject {
    Q_OBJECT
public:
    // Going releases, as soon as no reply is outstanding. bus may go first; a lock still held
    // then goes with this object.
    explicit sleepGuard(desktopBus &bus, QObject *parent = nullptr);

    // Both return at once. A lock that arrives after a release is dropped on arrival.
    void hold();
    void release();

private:
    struct State;
    void post(bool wanted);

    QPointer<desktopBus> bus;
    // Shared with the bus thread, which alone touches it.
    std::shared_ptr<State> state;
};
