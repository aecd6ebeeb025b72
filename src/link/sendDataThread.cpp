// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/sendDataThread.h"

#include "link/usbAccess.h"

#include <QDataStream>
#include <QDebug>
#include <QFile>
#include <QMutexLocker>
#include <QTextCodec>

#include <climits>
#include <cstdio>

namespace {

constexpr int printerIndex = 0;
constexpr int outEndpoint = 0x01;
constexpr int inEndpoint = 0x81;
constexpr int transferTimeoutMs = 10000;
constexpr int answerLength = 10;
constexpr int replyLength = 30;
constexpr unsigned long settleMs = 200;
constexpr unsigned long pollIntervalMs = 2000;
// The worker's own frames are small; its stack needs no more than this.
constexpr uint workerStackSize = 2 * 1024 * 1024;

bool isEndOfPrint(const QString &reply) {
    return reply == QLatin1String("PrintFinished") || reply == QLatin1String("PrintStop");
}

} // namespace

// The chunk buffer is filled here, on the GUI thread, so its pages are in place before the
// press and the upload starts without a page fault per 4 KiB.
sendDataThread::sendDataThread() : chunk(chunkLength) {
    setStackSize(workerStackSize);
}

sendDataThread::~sendDataThread() {
    // Destroying a running QThread aborts the process.
    requestStop();
    wait();
}

void sendDataThread::setJob(const QString &path, const QString &name, quint32 size) {
    jobPath = path;
    jobName = name;
    jobSize = size;
}

bool sendDataThread::openPrinter() {
    const int count = scanDevices(1);
    qDebug("number of connect device %d\n", count);
    if (openDevice(printerIndex) == 0) {
        return true;
    }
    emit openDeviceFail(QStringLiteral("openDeviceFail"));
    qDebug("open device fail\n");
    if (count > 0) {
        // Attached but refused: usually a missing permission on the device node.
        qDebug("usb error: %s\n", lastUsbError());
    }
    return false;
}

void sendDataThread::closePrinter() {
    if (closeDevice(printerIndex) != 0) {
        std::printf("close device fail\n");
    } else {
        std::printf("close device successfully\n");
    }
    std::fflush(stdout);
}

void sendDataThread::requestStop() {
    requestInterruption();
    QMutexLocker locker(&pauseLock);
    stopWake.wakeAll();
}

bool sendDataThread::pause(unsigned long ms) {
    QMutexLocker locker(&pauseLock);
    const QDeadlineTimer deadline{qint64(ms)};
    while (!isInterruptionRequested() && !deadline.hasExpired()) {
        stopWake.wait(&pauseLock, deadline);
    }
    return !isInterruptionRequested();
}

QString sendDataThread::readReply() {
    char buffer[replyLength + 1] = {};
    const int result = bulkRead(printerIndex, inEndpoint, buffer, replyLength, transferTimeoutMs);
    // A failed read received nothing, and no count may reach past the buffer.
    buffer[qBound(0, result, replyLength)] = '\0';
    return QString::fromLatin1(buffer);
}

void sendDataThread::queryPrintState() {
    static const char query[] = "M700";
    const int queryLength = int(sizeof query) - 1;
    while (!isInterruptionRequested()) {
        if (bulkWrite(printerIndex, outEndpoint, query, queryLength, transferTimeoutMs) !=
            queryLength) {
            qDebug("write M700 fail!");
            return;
        }
        // A stop requested while the query was written must not wait on a reply as well.
        if (isInterruptionRequested()) {
            return;
        }
        const QString reply = readReply();
        emit sendIsPrintingToGui(reply);
        if (isEndOfPrint(reply)) {
            qDebug() << reply;
            return;
        }
        if (!pause(pollIntervalMs)) {
            return;
        }
    }
}

sendDataThread::Answer sendDataThread::announceJob() {
    const QString announcement =
        QStringLiteral("M28 ") + jobName + QStringLiteral(" S") + QString::number(jobSize);
    // The printer reads the job name in GBK; without that codec the current one stays.
    if (QTextCodec *gbk = QTextCodec::codecForName("GBK")) {
        QTextCodec::setCodecForLocale(gbk);
    }
    qDebug() << jobName << Qt::endl;
    const QByteArray encoded = announcement.toLocal8Bit();
    qDebug() << encoded.constData() << Qt::endl;
    if (isInterruptionRequested()) {
        return Answer::Stopped;
    }
    if (bulkWrite(printerIndex, outEndpoint, encoded.constData(), encoded.size(),
                  transferTimeoutMs) != encoded.size()) {
        qDebug("WriteFileName write data fail!\n");
        if (!isDeviceOpen(printerIndex)) {
            // The claim of interface 0 was refused, as after a read-only open.
            qDebug("usb error: %s\n", lastUsbError());
        }
    }

    if (isInterruptionRequested()) {
        return Answer::Stopped;
    }

    // Twice the length asked for, so the answer always ends in a NUL inside the buffer.
    char answer[2 * answerLength] = {};
    if (bulkRead(printerIndex, inEndpoint, answer, answerLength, transferTimeoutMs) < 0) {
        // Whatever a failed read left behind is not an answer.
        answer[0] = '\0';
    }
    qDebug() << "result" << answer;
    if (answer[0] == 'o' && answer[1] == 'k') {
        return Answer::Ok;
    }
    if (answer[0] == 'n' && answer[1] == 'o') {
        return Answer::No;
    }
    return Answer::Other;
}

bool sendDataThread::uploadJob() {
    QFile file(jobPath);
    QDataStream stream(&file);
    if (!file.open(QIODevice::ReadOnly)) {
        emit openFail(QStringLiteral("openFail"));
        return false;
    }
    qDebug() << "openfile" << jobName;

    int length = stream.readRawData(chunk.data(), chunkLength);
    emit sending(QStringLiteral("Sending"));
    quint64 sent = 0;
    while (length > 0) {
        if (isInterruptionRequested()) {
            return false;
        }
        const int written =
            bulkWrite(printerIndex, outEndpoint, chunk.data(), length, transferTimeoutMs);
        // A result of 1 is also "no transfer made"; only an open handle makes it one byte sent.
        if (written != length || !isDeviceOpen(printerIndex)) {
            qDebug("write data fail!\n");
            emit sendFail(QStringLiteral("SendFail"));
            return false;
        }
        sent += quint64(written);
        length = stream.readRawData(chunk.data(), chunkLength);
        // An empty job size (the file grew after it was measured) gives no percentage.
        if (jobSize != 0) {
            emit setProgressValue(int(qMin<quint64>(sent * 100 / jobSize, INT_MAX)));
        }
    }
    if (length < 0) {
        qDebug("read data fail!\n");
        emit sendFail(QStringLiteral("SendFail"));
        return false;
    }
    return true;
}

void sendDataThread::run() {
    if (!openPrinter()) {
        qDebug() << "return";
        return;
    }
    switch (announceJob()) {
    case Answer::No:
        queryPrintState();
        return;
    case Answer::Other:
        emit sendFail(QStringLiteral("SendFail"));
        return;
    case Answer::Stopped:
        return;
    case Answer::Ok:
        break;
    }
    if (!uploadJob()) {
        return;
    }
    emit sendEnd(QStringLiteral("SendEnd"));
    if (pause(settleMs)) {
        queryPrintState();
    }
}
