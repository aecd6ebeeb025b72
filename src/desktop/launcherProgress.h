// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QPointer>

class desktopBus;

// The job's progress on the program's dock or task bar icon, through the
// com.canonical.Unity.LauncherEntry signal on the session bus.
class launcherProgress : public QObject {
    Q_OBJECT
public:
    // bus may go before this object; from then on nothing is sent.
    explicit launcherProgress(desktopBus &bus, QObject *parent = nullptr);

    // fraction of the job done, 0 to 1; shows the bar. Sent only when the whole percent changes.
    void setProgress(double fraction);
    // Hides the bar, if shown; the next setProgress shows it again.
    void finish();

private:
    void send(const QVariantMap &properties);

    QPointer<desktopBus> bus;
    int shownPercent = -1; // -1: hidden
};
