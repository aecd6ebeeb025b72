// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>

class desktopBus;

// A question to the user as a notification with buttons (org.freedesktop.Notifications on the
// session bus). Asked only of a service that says it shows actions; without one, nothing is
// shown and nothing is ever answered, so the caller keeps another place to ask.
class desktopPrompt : public QObject {
    Q_OBJECT
public:
    // bus may go before this object; from then on nothing is sent.
    explicit desktopPrompt(desktopBus &bus, QObject *parent = nullptr);
    ~desktopPrompt() override;

    // Returns at once. ticket: the caller's name for this question. actions: key, label, ...
    void ask(quint64 ticket, const QString &summary, const QString &body,
             const QStringList &actions);
    // Takes the question off the screen when it is still there.
    void withdraw(quint64 ticket);

signals:
    // The user pressed the button of action.
    void answered(quint64 ticket, const QString &action);
    // The bubble went without an answer: dismissed or timed out.
    void dismissed(quint64 ticket);

private:
    class Listener;
    struct State;
    QPointer<desktopBus> bus;
    // Shared with the bus thread, which alone touches it.
    std::shared_ptr<State> state;
};
