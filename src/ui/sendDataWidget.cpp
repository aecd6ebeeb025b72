// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/sendDataWidget.h"

#include "link/jobCheck.h"
#include "link/printerState.h"
#include "ui/printLog.h"
#include "ui/statusDetail.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSessionManager>
#include <QVBoxLayout>

namespace {

constexpr qint64 detailIntervalMs = 250;

// The detail a keyword brings; a problem's detail came with the problem before it.
enum class Detail { none, connected, upload, sent, printState };
// What a keyword means for the upload as the print log tells it.
enum class Upload { goesOn, begins, ends };

// What each status keyword shows. Keywords are compared whole and case-sensitively; any other
// text changes nothing.
struct StatusRow {
    const char *keyword;
    const char *label;   // source text for tr()
    const char *logLine; // nullptr: nothing is logged
    bool translateLog;
    bool disablesButton;
    bool resetsProgress;
    Detail detail;
    Upload upload;
};

const StatusRow statusRows[] = {
    {"openFail", QT_TRANSLATE_NOOP("sendDataWidget", " ファイルが開けません"), "File open fail ",
     false, false, false, Detail::none, Upload::ends},
    {"openDeviceFail", QT_TRANSLATE_NOOP("sendDataWidget", "送信失敗"), "Device open faile ", false,
     false, false, Detail::none, Upload::ends},
    {"openDeviceSuccess", QT_TRANSLATE_NOOP("sendDataWidget", "接続しました"), nullptr, false,
     false, false, Detail::connected, Upload::goesOn},
    {"SendEnd", QT_TRANSLATE_NOOP("sendDataWidget", "ファイル送信完了"),
     QT_TRANSLATE_NOOP("sendDataWidget", "Send file success "), true, false, false, Detail::sent,
     Upload::ends},
    {"Sending", QT_TRANSLATE_NOOP("sendDataWidget", "送信中"), nullptr, false, false, false,
     Detail::upload, Upload::begins},
    {"NotPrintFinished", QT_TRANSLATE_NOOP("sendDataWidget", " 印刷中"), nullptr, false, true,
     false, Detail::printState, Upload::goesOn},
    {"PrintFinished", QT_TRANSLATE_NOOP("sendDataWidget", " 印刷完了"), nullptr, false, true, false,
     Detail::printState, Upload::goesOn},
    {"PrintPause", QT_TRANSLATE_NOOP("sendDataWidget", " 一時停止"), nullptr, false, true, false,
     Detail::printState, Upload::goesOn},
    {"PrintStop", QT_TRANSLATE_NOOP("sendDataWidget", " 印刷中止"), nullptr, false, true, true,
     Detail::printState, Upload::goesOn},
    {"SendFail", QT_TRANSLATE_NOOP("sendDataWidget", "送信失敗"), "Send file fail ", false, false,
     false, Detail::none, Upload::ends},
    {"ConnectionLost", QT_TRANSLATE_NOOP("sendDataWidget", "接続が切れました"), "Connection lost ",
     false, false, false, Detail::none, Upload::goesOn},
};

} // namespace

sendDataWidget::sendDataWidget(QWidget *parent) : QWidget(parent) {
    setGeometry(100, 100, 400, 300);
    setFixedSize(400, 300);
    setWindowTitle(tr("USB接続印刷"));

    progressBar = new QProgressBar;
    progressBar->setRange(0, 100);
    progressBar->setValue(0);

    statusLabel = new QLabel(tr("ファイル送信"));
    statusLabel->setAlignment(Qt::AlignCenter);
    connectWorker(sendThread);
    // Here, long before the press: the upload must not fault its buffer in.
    sendThread.prepareChunk();
    // A job the window does not send: empty, or too large to announce.
    connect(&session, &jobSession::refused, this, [this](jobCheck check, const QString &path) {
        showDetail(statusDetail::forRefusedJob(check, path));
        setStatus(QStringLiteral("SendFail"));
    });
    const auto told = [this](auto) { return bubbleNow(); };
    feedback.follow(session, {told, told});

    sendButton = new QPushButton(tr("OK"));
    sendButton->setFixedSize(60, 30);
    connect(sendButton, &QPushButton::clicked, this, &sendDataWidget::sendData);
    // The job's age is worked out when the tooltip is asked for.
    sendButton->installEventFilter(this);

    connect(&sendThread, &QThread::finished, this, &sendDataWidget::finishPendingClose);
    if (auto *guiApp = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(guiApp, &QGuiApplication::commitDataRequest, this, &sendDataWidget::endForSession);
    }

    auto *buttonRow = new QHBoxLayout;
    buttonRow->addWidget(sendButton);
    buttonRow->addWidget(statusLabel);
    auto *column = new QVBoxLayout;
    column->addLayout(buttonRow);
    column->addWidget(progressBar);
    column->setContentsMargins(20, 0, 0, 50);
    setLayout(column);
}

void sendDataWidget::connectWorker(sendDataThread &worker) {
    connect(&worker, &sendDataThread::setProgressValue, this, &sendDataWidget::updateProgress);
    connect(&worker, &sendDataThread::openFail, this, &sendDataWidget::setStatus);
    connect(&worker, &sendDataThread::openDeviceFail, this, &sendDataWidget::setStatus);
    connect(&worker, &sendDataThread::openDeviceSuccess, this, &sendDataWidget::setStatus);
    connect(&worker, &sendDataThread::sendEnd, this, &sendDataWidget::setStatus);
    connect(&worker, &sendDataThread::sending, this, &sendDataWidget::setStatus);
    connect(&worker, &sendDataThread::sendIsPrintingToGui, this, &sendDataWidget::setStatus);
    connect(&worker, &sendDataThread::sendFail, this, &sendDataWidget::setStatus);
    connect(&worker, &sendDataThread::connectionLost, this, &sendDataWidget::setStatus);
    connect(&worker, &sendDataThread::problemFound, this, &sendDataWidget::noteProblem);
}

void sendDataWidget::setJobPath(const QString &path) {
    jobPath = path;
    describeJobOnButton();
}

void sendDataWidget::describeJobOnButton() {
    const jobSession::fileFacts facts = jobSession::look(jobPath);
    const QDateTime written = QFileInfo(jobPath).lastModified();
    const qint64 age = written.isValid() ? written.secsTo(QDateTime::currentDateTime()) : 0;
    sendButton->setToolTip(
        statusDetail::forJob(jobPath, facts.check, facts.size, age, facts.estimateSeconds));
}

bool sendDataWidget::eventFilter(QObject *watched, QEvent *event) {
    if (watched == sendButton && event->type() == QEvent::ToolTip && !pressed) {
        describeJobOnButton();
    }
    return QWidget::eventFilter(watched, event);
}

void sendDataWidget::showDetail(const QString &text) {
    // A reply every 2 s mostly repeats the last; an unchanged text costs no widget update.
    if (text == currentDetail) {
        return;
    }
    currentDetail = text;
    statusLabel->setToolTip(text);
    statusLabel->setAccessibleDescription(text);
}

void sendDataWidget::noteProblem(const sendDataThread::problemReport &report) {
    showDetail(statusDetail::forProblem(report));
}

void sendDataWidget::showUploadDetail() {
    const qint64 size = session.size();
    const qint64 sent = session.bytesSent();
    const qint64 ms = qMax<qint64>(session.uploadMs(), 0);
    if (detailShownMs >= 0 && ms - detailShownMs < detailIntervalMs && sent < size) {
        return;
    }
    detailShownMs = ms;
    // Too early for a rate worth showing.
    showDetail(
        statusDetail::forUpload(sent, size, ms >= 200 ? session.uploadPace() : jobSession::pace{}));
}

void sendDataWidget::showPrintDetail(printerState::kind state) {
    using kind = printerState::kind;
    // The session notes the first state as this one reaches it, after the window.
    const QDateTime first =
        session.firstStateAt().isValid() ? session.firstStateAt() : QDateTime::currentDateTime();
    const QString since = first.toString(QStringLiteral("hh:mm"));
    const bool declined = session.decided() == jobOutcome::declined;
    // Only a print this program saw start has a known length.
    const qint64 took = state == kind::finished && !declined
                            ? qMax<qint64>(session.sinceFirstStateMs(), 0) / 1000
                            : -1;
    QString text = statusDetail::forPrintState(state, since, took);
    const QString estimate = state == kind::printing
                                 ? statusDetail::timeLeft(session.left(), session.estimate())
                             : took >= 0 ? statusDetail::estimateOfFinished(session.estimate())
                                         : QString();
    if (!estimate.isEmpty()) {
        text += QLatin1Char(' ') + estimate;
    }
    showDetail(declined ? statusDetail::forProblem({sendDataThread::problem::declined}) +
                              QLatin1Char(' ') + text
                        : text);
}

void sendDataWidget::updateProgress(int value) {
    progressBar->setValue(value);
    if (uploading) {
        showUploadDetail();
    }
}

jobFeedback::bubble sendDataWidget::bubbleNow() const {
    return {statusLabel->text().trimmed(), session.name() + QStringLiteral(": ") + currentDetail};
}

void sendDataWidget::setStatus(QString status) {
    for (const StatusRow &row : statusRows) {
        if (status != QLatin1String(row.keyword)) {
            continue;
        }
        if (row.upload != Upload::goesOn) {
            uploading = row.upload == Upload::begins;
        }
        statusLabel->setText(tr(row.label));
        if (row.logLine) {
            appendPrintLog(row.translateLog ? tr(row.logLine) : QString::fromLatin1(row.logLine));
        }
        if (row.resetsProgress) {
            progressBar->setValue(0);
        }
        if (row.disablesButton) {
            sendButton->setEnabled(false);
        }
        switch (row.detail) {
        case Detail::connected:
            showDetail(statusDetail::forConnected());
            break;
        case Detail::upload:
            showDetail(statusDetail::forUpload(0, session.size(), {}));
            break;
        case Detail::sent:
            showDetail(statusDetail::forSent(session.size()));
            break;
        case Detail::printState:
            showPrintDetail(printerState::fromReply(status).what());
            break;
        case Detail::none:
            break;
        }
        return;
    }
}

void sendDataWidget::logSendStart() {
    const QString timeText =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss dddd"));
    appendPrintLog(timeText + QLatin1Char(' '));
    qDebug() << "timeStr" << timeText;
    progressBar->setValue(0);
    qDebug() << "currentPath" << QDir::currentPath() << "\n" << jobPath;
    appendPrintLog(QDir::currentPath() + QLatin1Char(' '));
}

void sendDataWidget::sendData() {
    pressed = true;
    logSendStart();
    jobSession::request what;
    what.path = jobPath;
    // As the window always has: the worker tells of a file it cannot open once the printer is
    // open, and the printer's states go on being shown after a "no" or a lost contact.
    what.leaveUnreadableToWorker = true;
    what.pollOnAfterDeclineOrLoss = true;
    session.start(what);
    qDebug() << "filename" << session.name() << "filesize" << session.size();
    // One run of the program sends one job, whether or not it could be sent.
    sendButton->setEnabled(false);
}

void sendDataWidget::closeEvent(QCloseEvent *event) {
    // No chunk starts after this: the machine may sleep once the one in flight is through.
    session.stop();
    if (sendThread.isRunning()) {
        // A transfer may be in flight and must end before the printer is closed: vanish now and
        // close for real once the worker has finished.
        closePending = true;
        hide();
        event->ignore();
        return;
    }
    shutDownLink();
    event->accept();
}

void sendDataWidget::endForSession() {
    shutDownLink();
}

void sendDataWidget::shutDownLink() {
    session.stop();
    sendThread.wait();
    if (printerClosed) {
        return;
    }
    printerClosed = true;
    // The worker's last words first: an upload that ended whole or failed has said so itself,
    // and the session has told the desktop.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    QCoreApplication::sendPostedEvents(&session, QEvent::MetaCall);
    sendThread.closePrinter();
    logCutShortUpload();
}

void sendDataWidget::logCutShortUpload() {
    if (uploading) {
        uploading = false;
        appendPrintLog(QStringLiteral("Send file fail "));
    }
}

void sendDataWidget::finishPendingClose() {
    if (closePending) {
        closePending = false;
        close();
    }
}
