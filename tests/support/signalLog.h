// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QElapsedTimer>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

class sendDataThread;

// Records every signal of a sendDataThread as it is emitted, on whichever thread emits it, with
// the time since the log was made. A problem shows as "problem:<name> <detail>".
class SignalLog : public QObject {
    Q_OBJECT
public:
    struct Entry {
        QString signal;
        QString value; // the keyword, the reply, or the progress value in decimal
        qint64 atMs;
    };

    explicit SignalLog(sendDataThread &thread);

    QVector<Entry> entries() const;
    // "signal:value" for each emission, in order.
    QStringList lines() const;

private:
    void add(const char *signal, const QString &value);

    mutable QMutex lock;
    QElapsedTimer clock;
    QVector<Entry> log;
};
