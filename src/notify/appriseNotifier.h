// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "notify/printEvent.h"

#include <QObject>
#include <QString>

// Each event as one run of `apprise` from PATH, as a child with an argument list and never a
// shell, on the caller's thread without waiting for it. A run that fails or outlives its
// deadline is told in one line, without the services' addresses, and is never repeated: the job
// and its front end go on as if nothing had been sent.
class appriseNotifier : public QObject {
    Q_OBJECT
public:
    static constexpr int deadlineMs = 30 * 1000;

    // config: an Apprise configuration file, already checked (secretFile).
    explicit appriseNotifier(const QString &config, int deadline = deadlineMs,
                             const QString &program = QStringLiteral("apprise"),
                             QObject *parent = nullptr);
    // Ends the runs still under way.
    ~appriseNotifier() override;

    // ~/.config/usbprint/notify.yml
    static QString defaultConfig();
    // The configuration to use: given, or the default one when it exists; empty with true when
    // there is none. false with error set when it cannot be used or others can read it.
    static bool configFor(const QString &given, QString &path, QString &error);

    void tell(const printEvent &event);
    // Runs under way.
    int running() const { return runs; }

signals:
    // One line for the log: a run that could not start, failed or timed out.
    void trouble(const QString &line);
    // The last run under way has ended.
    void idle();

private:
    QString config;
    int deadline;
    QString program;
    int runs = 0;
};
