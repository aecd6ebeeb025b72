// SPDX-License-Identifier: GPL-3.0-or-later
#include "desktop/launcherProgress.h"

#include "desktop/desktopBus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

#include <cmath>

// Parented to the owner that the bus hands to posted work, so the Group is destroyed with that
// owner at the latest.
launcherProgress::launcherProgress(desktopBus &bus, QObject *parent) : QObject(parent), bus(&bus) {}

void launcherProgress::setProgress(double fraction) {
    // Also maps NaN to 0; the small term keeps e.g. 0.29 from landing on 28.
    const int percent = fraction > 0 ? int(std::floor(qMin(fraction, 1.0) * 100 + 1e-9)) : 0;
    // Only whole percents are compared, so 0.291 and 0.295 both give 29 and the second call sends
    // nothing. A hidden bar is -1, so the first call after a finish always sends, even at 0.
    if (percent == shownPercent)
        return;
    shownPercent = percent;
    send({{QStringLiteral("progress"), percent / 100.0},
          {QStringLiteral("progress-visible"), true}});
}

void launcherProgress::finish() {
    // Already hidden: a second finish, or one without any setProgress before it, sends nothing.
    if (shownPercent < 0)
        return;
    shownPercent = -1;
    send({{QStringLiteral("progress-visible"), false}});
}

void launcherProgress::send(const QVariantMap &properties) {
    if (!bus)
        return;
    bus->post(desktopBus::Bus::Session, [properties](const QDBusConnection &connection, QObject *) {
        QDBusMessage update = QDBusMessage::createSignal(
            QStringLiteral("/usbprint"), QStringLiteral("com.canonical.Unity.LauncherEntry"),
            QStringLiteral("Update"));
        // The entry is named by the desktop file's application URI, and the properties go as a
        // string-to-variant dictionary.
        update << QStringLiteral("application://usbprint.desktop") << properties;
        connection.send(update);
    });
}
