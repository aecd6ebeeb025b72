// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/sendDataWidget.h"

#include "link/announceableName.h"
#include "link/jobCheck.h"
#include "link/printEstimate.h"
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
#include <QTime>
#include <QVBoxLayout>

namespace {

constexpr qint64 detailIntervalMs = 250;

// What each status keyword shows. Keywords are compared whole and case-sensitively; any other
// text changes nothing.
struct StatusRow {
    const char *keyword;
    const char *label;   // source text for tr()
    const char *logLine; // nullptr: nothing is logged
    bool translateLog;
    bool disablesButton;
    bool resetsProgress;
};

const StatusRow statusRows[] = {
    {"openFail", QT_TRANSLATE_NOOP("sendDataWidget", " ファイルが開けません"), "File open fail ",
     false, false, false},
    {"openDeviceFail", QT_TRANSLATE_NOOP("sendDataWidget", "送信失敗"), "Device open faile ", false,
     false, false},
    {"openDeviceSuccess", QT_TRANSLATE_NOOP("sendDataWidget", "接続しました"), nullptr, false,
     false, false},
    {"SendEnd", QT_TRANSLATE_NOOP("sendDataWidget", "ファイル送信完了"),
     QT_TRANSLATE_NOOP("sendDataWidget", "Send file success "), true, false, false},
    {"Sending", QT_TRANSLATE_NOOP("sendDataWidget", "送信中"), nullptr, false, false, false},
    {"NotPrintFinished", QT_TRANSLATE_NOOP("sendDataWidget", " 印刷中"), nullptr, false, true,
     false},
    {"PrintFinished", QT_TRANSLATE_NOOP("sendDataWidget", " 印刷完了"), nullptr, false, true,
     false},
    {"PrintPause", QT_TRANSLATE_NOOP("sendDataWidget", " 一時停止"), nullptr, false, true, false},
    {"PrintStop", QT_TRANSLATE_NOOP("sendDataWidget", " 印刷中止"), nullptr, false, true, true},
    {"SendFail", QT_TRANSLATE_NOOP("sendDataWidget", "送信失敗"), "Send file fail ", false, false,
     false},
    {"ConnectionLost", QT_TRANSLATE_NOOP("sendDataWidget", "接続が切れました"), "Connection lost ",
     false, false, false},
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
    uploader = &worker;
}

void sendDataWidget::setJobPath(const QString &path) {
    jobPath = path;
    describeJobOnButton();
}

void sendDataWidget::describeJobOnButton() {
    qint64 size = 0;
    const jobCheck check = checkJob(jobPath, size);
    const QDateTime written = QFileInfo(jobPath).lastModified();
    const qint64 age = written.isValid() ? written.secsTo(QDateTime::currentDateTime()) : 0;
    const qint64 estimate = check == jobCheck::ready ? readPrintEstimate(jobPath) : -1;
    sendButton->setToolTip(statusDetail::forJob(jobPath, check, size, age, estimate));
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
    if (report.what == sendDataThread::problem::declined) {
        declined = true;
        // No upload follows.
        feedback.uploadEnded();
    }
    failure = outcomeOf(report.what);
    showDetail(statusDetail::forProblem(report));
}

void sendDataWidget::showUploadDetail() {
    const qint64 size = uploader->announcedSize();
    const qint64 sent = uploader->bytesSoFar();
    const qint64 ms = uploadClock.isValid() ? uploadClock.elapsed() : 0;
    if (detailShownMs >= 0 && ms - detailShownMs < detailIntervalMs && sent < size) {
        return;
    }
    detailShownMs = ms;
    // Too early for a rate worth showing.
    const double rate = ms >= 200 ? double(sent) * 1000.0 / double(ms) : 0.0;
    showDetail(statusDetail::forUpload(sent, size, rate));
}

void sendDataWidget::updateDetailForStatus(const QString &status) {
    if (status == QLatin1String("openDeviceSuccess")) {
        showDetail(statusDetail::forConnected());
    } else if (status == QLatin1String("Sending")) {
        uploadClock.start();
        showDetail(statusDetail::forUpload(0, quint32(jobSize), 0));
    } else if (status == QLatin1String("SendEnd")) {
        sentClock.start();
        showDetail(statusDetail::forSent(quint32(jobSize)));
    } else if (const printerState state = printerState::fromReply(status);
               state.what() != printerState::kind::other) {
        if (!printClock.isValid()) {
            printClock.start();
            printSinceText = QTime::currentTime().toString(QStringLiteral("hh:mm"));
        }
        // Only a print this program saw start has a known length.
        const qint64 took = state.what() == printerState::kind::finished && !declined
                                ? printClock.elapsed() / 1000
                                : -1;
        QString text = statusDetail::forPrintState(state.what(), printSinceText, took);
        // The slicer's estimate counts from the job's arrival.
        const QString estimate =
            state.what() == printerState::kind::printing && sentClock.isValid()
                ? statusDetail::timeLeft(estimateSeconds, sentClock.elapsed() / 1000)
            : took >= 0 ? statusDetail::estimateOfFinished(estimateSeconds)
                        : QString();
        if (!estimate.isEmpty()) {
            text += QLatin1Char(' ') + estimate;
        }
        showDetail(declined ? statusDetail::forProblem({sendDataThread::problem::declined}) +
                                  QLatin1Char(' ') + text
                            : text);
    }
}

void sendDataWidget::updateProgress(int value) {
    progressBar->setValue(value);
    if (!uploading) {
        return;
    }
    showUploadDetail();
    feedback.uploadProgress(value);
}

void sendDataWidget::tellDesktop(const QString &status, const QString &label) {
    const QString body = jobName + QStringLiteral(": ") + currentDetail;
    if (status == QLatin1String("openFail") || status == QLatin1String("openDeviceFail") ||
        status == QLatin1String("SendFail") || status == QLatin1String("ConnectionLost")) {
        feedback.jobFailed(failure, label.trimmed(), body);
    } else {
        feedback.printerReported(printerState::fromReply(status).what(), label.trimmed(), body);
    }
}

void sendDataWidget::setStatus(QString status) {
    if (status == QLatin1String("Sending")) {
        uploading = true;
    } else if (status == QLatin1String("SendEnd") || status == QLatin1String("SendFail") ||
               status == QLatin1String("openFail") || status == QLatin1String("openDeviceFail")) {
        uploading = false;
        feedback.uploadEnded();
    }
    for (const StatusRow &row : statusRows) {
        if (status != QLatin1String(row.keyword)) {
            continue;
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
        updateDetailForStatus(status);
        tellDesktop(status, statusLabel->text());
        return;
    }
}

bool sendDataWidget::prepareSend() {
    const QString timeText =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss dddd"));
    appendPrintLog(timeText + QLatin1Char(' '));
    qDebug() << "timeStr" << timeText;
    progressBar->setValue(0);
    qDebug() << "currentPath" << QDir::currentPath() << "\n" << jobPath;
    appendPrintLog(QDir::currentPath() + QLatin1Char(' '));

    jobName = QFileInfo(jobPath).fileName();
    qint64 size = 0;
    const jobCheck check = checkJob(jobPath, size);
    // The size travels to the printer as 32 bits; the widget keeps those bits signed.
    jobSize = qint32(quint32(size));
    qDebug() << "filename" << jobName << "filesize" << jobSize;
    if (check == jobCheck::ready) {
        estimateSeconds = readPrintEstimate(jobPath);
    }
    // A missing or unreadable file is the worker's to report, once the printer is open.
    if (check == jobCheck::ready || check == jobCheck::missing || check == jobCheck::unreadable) {
        return true;
    }
    showDetail(statusDetail::forRefusedJob(check, jobPath));
    return false;
}

void sendDataWidget::sendData() {
    pressed = true;
    feedback.jobBegan();
    if (!prepareSend()) {
        setStatus(QStringLiteral("SendFail"));
        // One run of the program sends one job, whether or not it could be sent.
        sendButton->setEnabled(false);
        return;
    }
    sendThread.setJob(jobPath, announceableName(jobName), quint32(jobSize));
    feedback.uploadBegan();
    sendThread.start(QThread::InheritPriority);
    sendButton->setEnabled(false);
}

void sendDataWidget::closeEvent(QCloseEvent *event) {
    sendThread.requestStop();
    // No chunk starts after this: the machine may sleep once the one in flight is through.
    feedback.uploadEnded();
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
    sendThread.requestStop();
    sendThread.wait();
    if (printerClosed) {
        return;
    }
    printerClosed = true;
    // The worker's last words first: an upload that ended whole or failed has said so itself.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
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
    // However the worker ended, no upload goes on.
    feedback.uploadEnded();
    if (closePending) {
        closePending = false;
        close();
    }
}
