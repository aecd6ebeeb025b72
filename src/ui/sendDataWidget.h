// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "job/jobFeedback.h"
#include "job/jobSession.h"
#include "link/printerState.h"
#include "link/sendDataThread.h"

#include <QString>
#include <QWidget>

class QCloseEvent;
class QLabel;
class QProgressBar;
class QPushButton;

// The program's only window: a status line, the send button and the upload's progress bar.
// It owns the worker, shows its signals, and words what the job session that watches the worker
// knows of the job.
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
    // The print log's lines for the start of a send.
    void logSendStart();
    void finishPendingClose();
    // Stops the worker, waits for it and closes the printer, once.
    void shutDownLink();
    // A job cut short by the close leaves a line saying so.
    void logCutShortUpload();
    // The upload's bytes, rate and time left, as the session has them now.
    void showUploadDetail();
    // What the printer said of the print, with the time the slicer's estimate leaves.
    void showPrintDetail(printerState::kind state);
    // The status label's tooltip and accessible description: the detail of its state.
    void showDetail(const QString &text);
    // The button's tooltip: what a press would send, as the file is now.
    void describeJobOnButton();
    // The desktop's bubble: the label shown and the job's detail.
    jobFeedback::bubble bubbleNow() const;

    QString jobPath;
    QProgressBar *progressBar;
    QLabel *statusLabel;
    QPushButton *sendButton;
    // Goes after the worker and its session, which may still report while they are stopped.
    jobFeedback feedback;
    sendDataThread sendThread;
    // Watches sendThread; connected to it at the press, after the window's own slots.
    jobSession session{sendThread};
    bool closePending = false;
    bool printerClosed = false;
    // From "Sending" until the upload has ended, whole or not: the print log's view.
    bool uploading = false;
    bool pressed = false;
    // When the upload's detail was last shown: a few times a second is all a person can read,
    // and every update costs the upload a wake-up.
    qint64 detailShownMs = -1;
    QString currentDetail;
};
