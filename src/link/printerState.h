// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QMetaType>
#include <QString>

// What the printer said of its print in reply to a state query. The printer's words are compared
// here and nowhere else; the reply itself travels along for anything they do not cover.
class printerState {
public:
    enum class kind { printing, paused, finished, stopped, other };

    printerState() = default;
    // The reply as received ("" when none came). The comparison is exact and case-sensitive.
    static printerState fromReply(const QString &reply);

    kind what() const { return state; }
    const QString &reply() const { return text; }
    // Whether a reply came at all.
    bool answered() const { return !text.isEmpty(); }
    // Finished or stopped: there is nothing left to follow.
    bool endsPrint() const { return state == kind::finished || state == kind::stopped; }

private:
    kind state = kind::other;
    QString text;
};

Q_DECLARE_METATYPE(printerState)
