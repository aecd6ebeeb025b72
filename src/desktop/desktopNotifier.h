// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class desktopBus;

// Desktop notification bubbles through org.freedesktop.Notifications on the session bus. All
// notifications of one job share one bubble: each replaces the one before it.
class desktopNotifier : public QObject {
    Q_OBJECT
public:
    enum class Category { TransferComplete, TransferError, DeviceError };

    // bus may go before this object; from then on nothing is sent.
    explicit desktopNotifier(desktopBus &bus, QObject *parent = nullptr);

    // The next notification opens a bubble of its own.
    void beginJob();
    // Returns at once. critical: the user must act (a paused print), so the bubble stays.
    void notify(const QString &summary, const QString &body, Category category, bool critical);

private:
    struct State;
    QPointer<desktopBus> bus;
    // Shared with the bus thread, which alone touches it.
    std::shared_ptr<State> state;
    quint64 job = 0;
};
