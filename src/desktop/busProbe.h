// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

class QSocketNotifier;

// Checks, without ever blocking, that a bus daemon answers at a D-Bus address. libdbus waits
// forever on a daemon that accepts a connection and never speaks, and Qt's one D-Bus thread, which
// every connection of the process goes through, would wait with it; so only an address entry that
// passed this check is handed to Qt.
class busProbe : public QObject {
    Q_OBJECT
public:
    // address: a D-Bus address list; its unix:path= and unix:abstract= entries are tried in order.
    busProbe(const QString &address, int timeoutMs, QObject *parent = nullptr);
    ~busProbe() override;

    // Emits finished exactly once, later, from the event loop.
    void start();

signals:
    // entry: the first address entry whose daemon answered, or empty when none did; why then
    // says what went wrong with each.
    void finished(const QString &entry, const QString &why);

private:
    void tryNext();
    void readAnswer();
    void giveUp(const QString &why);
    void closeSocket();

    QStringList entries;
    QStringList failures;
    QString current;
    QTimer deadline;
    QSocketNotifier *notifier = nullptr;
    QByteArray answer;
    int fd = -1;
};
