// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QHash>
#include <QObject>
#include <QString>

class appKeyRequests;
class desktopPrompt;

// Each app's request for a key also asked on the desktop, as a notification with "Allow" and
// "Deny": the first answer, there or on the page, wins, and the other place stops asking.
class appKeyPrompt : public QObject {
    Q_OBJECT
public:
    appKeyPrompt(appKeyRequests &requests, desktopPrompt &prompt, QObject *parent = nullptr);

private:
    appKeyRequests &requests;
    desktopPrompt &prompt;
    quint64 lastTicket = 0;
    // The request each bubble asks about.
    QHash<quint64, QString> asked;
};
