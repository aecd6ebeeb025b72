// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/statusDetail.h"

#include <QCoreApplication>

namespace statusDetail {

namespace {

// Translates under the "sendDataWidget" context, the same one the window's tr() and
// QT_TRANSLATE_NOOP entries use, so every detail sentence comes from one context of the catalogue.
QString tr(const char *text) {
    return QCoreApplication::translate("sendDataWidget", text);
}

} // namespace

// Uses decimal units (1000, not 1024). Below 1000 the count is shown in whole bytes; 532 gives
// "532 バイト".
QString size(qint64 bytes) {
    if (bytes < 1000) {
        return tr("%1 バイト").arg(bytes);
    }
    const char *units[] = {"kB", "MB", "GB"};
    double value = double(bytes);
    int unit = -1;
    // The unit index starts at -1, and bytes is at least 1000 here, so the loop divides at least
    // once. GB is the last unit, so 5e12 bytes gives "5000 GB". Example: 1,500,000 becomes 1500
    // (kB), then 1.5 (MB); that is under 10, so one decimal gives "1.5 MB".
    while (value >= 1000 && unit < 2) {
        value /= 1000;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(value, 0, 'f', value < 10 ? 1 : 0).arg(units[unit]);
}

// A negative age, such as a file time in the future, is shown as 0 seconds. Integer division
// truncates: 119 s gives 1 minute. Hours run up to two days, so 47 hours stays in hours, and
// 172800 s gives 2 days.
QString ago(qint64 seconds) {
    if (seconds < 60) {
        return tr("%1 秒前").arg(qMax<qint64>(seconds, 0));
    }
    if (seconds < 3600) {
        return tr("%1 分前").arg(seconds / 60);
    }
    if (seconds < 2 * 86400) {
        return tr("%1 時間前").arg(seconds / 3600);
    }
    return tr("%1 日前").arg(seconds / 86400);
}

// Above a minute the seconds are dropped. For example, 3900 s gives 1 hour 5 minutes.
QString duration(qint64 seconds) {
    if (seconds < 60) {
        return tr("%1 秒").arg(qMax<qint64>(seconds, 0));
    }
    if (seconds < 3600) {
        return tr("%1 分").arg(seconds / 60);
    }
    return tr("%1 時間 %2 分").arg(seconds / 3600).arg(seconds % 3600 / 60);
}

// Each character outside 0x20–0x7E becomes \x plus at least two uppercase hex digits, so a
// carriage return gives "\x0D".
QString printable(const QString &latin1) {
    QString text;
    for (const QChar c : latin1) {
        const ushort u = c.unicode();
        if (u >= 0x20 && u < 0x7f) {
            text += c;
        } else {
            text += QStringLiteral("\\x") +
                    QString::number(u, 16).toUpper().rightJustified(2, QLatin1Char('0'));
        }
    }
    return text;
}

// Only printerRefused, printerBusy, jobUnreadable and unexpectedAnswer use the report's detail
// text. uploadBroken reads size as %1 and sent as %2.
QString forProblem(const sendDataThread::problemReport &report) {
    using problem = sendDataThread::problem;
    const QString &detail = report.detail;
    switch (report.what) {
    case problem::noPrinter:
        return tr("プリンターが見つかりません。USB ケーブルと電源を確かめてください。");
    case problem::printerRefused:
        return tr("プリンターは見つかりましたが、使用を拒否されました（%1）。README の"
                  "「Troubleshooting: the printer is attached but refused」をご覧ください。")
            .arg(detail);
    case problem::printerBusy:
        return tr("プリンターは別のプログラム（%1）が使用中です。").arg(detail);
    case problem::jobUnreadable:
        return tr("ジョブファイルを開けません: %1").arg(detail);
    case problem::noAnswer:
        // The timeout is shown in whole seconds, truncated by the integer division.
        return tr("プリンターがジョブの通知に %1 秒以内に応答しませんでした。")
            .arg(sendDataThread::transferTimeoutMs / 1000);
    case problem::unexpectedAnswer:
        return tr("プリンターが予期しない応答をしました: 「%1」").arg(printable(detail));
    case problem::declined:
        return tr("プリンターがジョブを断りました。ジョブは送信されていません。表示される状態は"
                  "プリンターが今している印刷のものです。");
    case problem::uploadBroken:
        return tr("送信が途中で止まりました（%1 バイト中 %2 バイト送信済み）。")
            .arg(report.size)
            .arg(report.sent);
    case problem::connectionLost:
        return tr("プリンターが状態の問い合わせに応答しなくなりました。");
    }
    return QString();
}

// Any check other than empty is worded as too large, so forJob passes only empty or tooLarge here.
QString forRefusedJob(jobCheck check, const QString &path) {
    if (check == jobCheck::empty) {
        return tr("ジョブファイルが空です（0 バイト）: %1").arg(path);
    }
    return tr("ジョブファイルが大きすぎます（4 GiB 以上）: %1").arg(path);
}

// Every check except ready returns a sentence with the path alone. Only a ready file goes on to
// give its size and age.
QString forJob(const QString &path, jobCheck check, qint64 bytes, qint64 secondsSinceWritten,
               qint64 estimateSeconds) {
    switch (check) {
    case jobCheck::missing:
        return tr("ジョブファイルがありません: %1").arg(path);
    case jobCheck::unreadable:
        return forProblem({sendDataThread::problem::jobUnreadable, path});
    case jobCheck::empty:
    case jobCheck::tooLarge:
        return forRefusedJob(check, path);
    case jobCheck::ready:
        break;
    }
    const QString job =
        tr("送信するファイル: %1（%2、%3に保存）").arg(path, size(bytes), ago(secondsSinceWritten));
    // A negative estimate, the declared default of -1, leaves the slicer sentence off. An estimate
    // of 0 still shows "0 秒".
    return estimateSeconds >= 0
               ? job + QLatin1Char(' ') +
                     tr("スライサーの見積もり: 約 %1").arg(duration(estimateSeconds))
               : job;
}

// The rate and time left are added only when bytesPerSecond is above 0; showUploadDetail passes an
// empty pace for its first 200 ms. Example: 1,500,000 of 3,000,000 at 250,000 B/s gives "1.5 MB /
// 3.0 MB", then "250 kB/秒".
QString forUpload(qint64 sent, qint64 total, const jobSession::pace &pace) {
    QString text = tr("%1 / %2 を送信").arg(size(sent), size(total));
    if (pace.bytesPerSecond > 0) {
        text += tr("、%1/秒、残り約 %2").arg(size(pace.bytesPerSecond), duration(pace.secondsLeft));
    }
    return text;
}

QString forConnected() {
    return tr("プリンターに接続しました。ジョブの受け入れを待っています。");
}

QString forSent(qint64 total) {
    return tr("ジョブ全体（%1）がプリンターに届きました。").arg(size(total));
}

// other gives an empty string. A finished print omits its start time and duration when tookSeconds
// is negative, as showPrintDetail passes for a declined job.
QString forPrintState(printerState::kind state, const QString &since, qint64 tookSeconds) {
    switch (state) {
    case printerState::kind::printing:
        return tr("%1 から印刷中です。").arg(since);
    case printerState::kind::paused:
        return tr("プリンターで一時停止されています。再開はプリンターで行ってください。");
    case printerState::kind::finished:
        return tookSeconds >= 0 ? tr("印刷が完了しました（%1 開始、所要時間 %2）。")
                                      .arg(since, duration(tookSeconds))
                                : tr("印刷が完了しました。");
    case printerState::kind::stopped:
        return tr("プリンターで印刷が中止されました。");
    case printerState::kind::other:
        break;
    }
    return QString();
}

// Past the estimate, the estimate itself is shown, not the seconds left.
QString timeLeft(const jobSession::timeLeft &left, qint64 estimateSeconds) {
    if (!left.known) {
        return QString();
    }
    return !left.past
               ? tr("残り約 %1（スライサーの見積もり）").arg(duration(left.seconds()))
               : tr("スライサーの見積もり（%1）を過ぎています").arg(duration(estimateSeconds));
}

QString estimateOfFinished(qint64 estimateSeconds) {
    return estimateSeconds >= 0
               ? tr("スライサーの見積もりは %1 でした。").arg(duration(estimateSeconds))
               : QString();
}

} // namespace statusDetail
