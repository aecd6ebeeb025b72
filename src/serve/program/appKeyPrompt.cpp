// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/program/appKeyPrompt.h"

#include "desktop/desktopPrompt.h"
#include "serve/access/appKeyRequests.h"
#include "serve/net/requestLog.h"

appKeyPrompt::appKeyPrompt(appKeyRequests &requests, desktopPrompt &prompt, QObject *parent)
    : QObject(parent), requests(requests), prompt(prompt) {
    connect(&requests, &appKeyRequests::requested, this,
            [this](const QString &id, const QString &app, const QString &address, bool replaces) {
                // Tickets start at 1, so the 0 that QHash::key returns for a missing value means
                // no bubble.
                const quint64 ticket = ++lastTicket;
                asked.insert(ticket, id);
                const QString from =
                    QStringLiteral("Asked from %1. Allow gives it a key of its own.").arg(address);
                // The actions are given as pairs of id and label.
                this->prompt.ask(
                    ticket, QStringLiteral("%1 asks to use this printer").arg(app),
                    replaces ? QStringLiteral("%1 already has a key: allowing replaces it. %2")
                                   .arg(app, from)
                             : from,
                    {QStringLiteral("allow"), QStringLiteral("Allow"), QStringLiteral("deny"),
                     QStringLiteral("Deny")});
            });
    connect(&requests, &appKeyRequests::decided, this, [this](const QString &id) {
        // The lookup goes by value; a request asked only on the page finds no ticket.
        const quint64 ticket = asked.key(id);
        if (ticket != 0) {
            asked.remove(ticket);
            this->prompt.withdraw(ticket);
        }
    });
    connect(&prompt, &desktopPrompt::answered, this, [this](quint64 ticket, const QString &action) {
        // take removes the ticket, so a second answer to the same bubble finds an empty id and is
        // ignored.
        const QString id = asked.take(ticket);
        if (id.isEmpty() || (action != QLatin1String("allow") && action != QLatin1String("deny"))) {
            return;
        }
        QString error;
        if (this->requests.decide(id, action == QLatin1String("allow"), error) ==
            appKeyRequests::decision::failed) {
            // A failed decision is only logged; the request is not asked again on the desktop.
            requestLog::message(error);
        }
    });
    // Dismissed unanswered: the page still asks.
    connect(&prompt, &desktopPrompt::dismissed, this,
            [this](quint64 ticket) { asked.remove(ticket); });
}
