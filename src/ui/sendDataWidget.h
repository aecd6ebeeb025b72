// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "job/jobFeedback.h"
#include "job/jobOutcome.h"
#include "link/sendDataThread.h"

#include <QElapsedTimer>
#include <QString>
#include <QWidget>

class QCloseEvent;
class QLabel;
class QProgressBar;
class QPushButton;

// The program's only window: a status line, the send button and the upload's progress bar.
// It owns the worker and learns everything from the worker's signals.
class sendDataWidget : public QWidget {
    Q_OBJECT
    friend class tst_sendDataWidget;

public:
    explicit sendDataWidget(QWidget *parent = nullptr);

    void setJobPath(const QString &path);
    // The window's connections to a worker's signals: made once to its own worker; the
    // benchmark makes them to one of its own, so it measures what the window does.
    void connectWorker(sendDataThread &worker);

public slots:
    // The desktop session is ending: a logout must never be refused, so stop the worker, wait
    // for its transfer in flight (at most the transfer timeout), close the printer and let the
    // window close.
    void endForSession();

protected:
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private slots:
    void sendData();
    void updateProgress(int value);
    void setStatus(QString status);
    void noteProblem(const sendDataThread::problemReport &report);

private:
    // Logs the start of a send and measures the job. Returns false when the job cannot be
    // announced: its size does not fit the printer's 32-bit size field.
    bool prepareSend();
    void finishPendingClose();
    // Stops the worker, waits for it and closes the printer, once.
    void shutDownLink();
    // A job cut short by the close leaves a line saying so.
    void logCutShortUpload();
    // The upload's bytes, rate and time left, from the count the worker left with its progress.
    void showUploadDetail();
    // The status label's tooltip and accessible description: the detail of its state.
    void showDetail(const QString &text);
    void updateDetailForStatus(const QString &status);
    // The button's tooltip: what a press would send, as the file is now.
    void describeJobOnButton();
    // The desktop hears of the end of the print, a pause and every failure.
    void tellDesktop(const QString &status, const QString &label);

    QString jobPath;
    QString jobName;
    QProgressBar *progressBar;
    QLabel *statusLabel;
    QPushButton *sendButton;
    qint32 jobSize = 0;
    // Goes after the worker, which may still report while it is stopped.
    jobFeedback feedback;
    sendDataThread sendThread;
    bool closePending = false;
    bool printerClosed = false;
    // From "Sending" until the upload has ended, whole or not.
    bool uploading = false;
    bool pressed = false;
    // The printer declined the job: the states shown are its own print's.
    bool declined = false;
    QElapsedTimer uploadClock;
    // When the upload's detail was last shown: a few times a second is all a person can read,
    // and every update costs the upload a wake-up.
    qint64 detailShownMs = -1;
    // The worker whose byte count rides along with its progress, read as each value arrives.
    const sendDataThread *uploader = nullptr;
    // When the print was first seen, as shown ("hh:mm"), and its clock. Durations come from the
    // monotonic clock: a reply costs no local-time conversion, and a clock change moves none.
    QString printSinceText;
    QElapsedTimer printClock;
    // Since the whole job had arrived, and the slicer's estimate of the print (-1: none).
    QElapsedTimer sentClock;
    qint64 estimateSeconds = -1;
    QString currentDetail;
    // What a failure shown next stands for; a refused job has no problem of the worker's.
    jobOutcome failure = jobOutcome::notSendable;
};
