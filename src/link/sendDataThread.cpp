// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/sendDataThread.h"

#include "link/chunkPool.h"
#include "link/printerState.h"
#include "link/usbAccess.h"
#include "link/usbBus.h"

#include <QDataStream>
#include <QDebug>
#include <QFile>
#include <QMutexLocker>
#include <QTextCodec>

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

constexpr int outEndpoint = 0x01;
constexpr int inEndpoint = 0x81;
constexpr int answerLength = 10;
constexpr int replyLength = 30;
constexpr unsigned long settleMs = 200;
constexpr unsigned long pollIntervalMs = 2000;
// The worker's own frames are small; its stack needs no more than this.
constexpr uint workerStackSize = 2 * 1024 * 1024;

} // namespace

sendDataThread::sendDataThread() : chunk(chunkPool::take()) {
    qRegisterMetaType<sendDataThread::problem>();
    qRegisterMetaType<sendDataThread::problemReport>();
    setStackSize(workerStackSize);
}

sendDataThread::~sendDataThread() {
    // Destroying a running QThread aborts the process.
    requestStop();
    wait();
    chunkPool::give(std::move(chunk));
    const QMutexLocker bus(&usbBus::mutex());
    if (holdsBus) {
        usbBus::giveBackFromJob();
    }
}

void sendDataThread::setJob(const QString &path, const QString &name, quint32 size) {
    jobPath = path;
    jobName = name;
    jobSize = size;
}

void sendDataThread::prepareChunk() {
    std::memset(chunk.get(), 0, chunkLength);
}

void sendDataThread::setPrinterIndex(int index) {
    printerIndex = index;
}

void sendDataThread::setPrinterSerial(const QString &serial,
                                      const printerList::serialCache &known) {
    wantedSerial = serial;
    knownSerials = known;
}

QString sendDataThread::printerName() const {
    const QMutexLocker locker(&chosenLock);
    return chosenName;
}

QString sendDataThread::printerSerial() const {
    const QMutexLocker locker(&chosenLock);
    return chosenSerial;
}

void sendDataThread::setTask(task what) {
    work = what;
}

bool sendDataThread::openPrinter() {
    int count = 0;
    bool opened = false;
    printerList::printer chosen;
    {
        // The signals go out once the bus is free again: a slot may close the printer.
        const QMutexLocker bus(&usbBus::mutex());
        if (!holdsBus) {
            usbBus::takeForJob();
            holdsBus = true;
        }
        count = scanDevices(1);
        qDebug("number of connect device %d\n", count);
        if (!wantedSerial.isEmpty()) {
            // Indices follow the bus order, which a plug or an unplug since the choice may change.
            printerIndex = printerList::withSerial(printerList::fromLastScan(count, knownSerials),
                                                   wantedSerial);
        }
        chosen.bus = QString::fromLocal8Bit(deviceBusName(printerIndex));
        chosen.device = QString::fromLocal8Bit(deviceFileName(printerIndex));
        const QString name = printerList::nameAt(printerIndex);
        {
            const QMutexLocker locker(&chosenLock);
            chosenName = name;
            chosenSerial = name.isEmpty() ? QString()
                           : !wantedSerial.isEmpty()
                               ? wantedSerial
                               : knownSerials.value(printerList::identity(chosen));
        }
        opened = openDevice(printerIndex) == 0;
    }
    if (!opened) {
        const bool attached = count > printerIndex && printerIndex >= 0;
        const QString reason = attached ? QString::fromLocal8Bit(lastUsbError()) : QString();
        emit problemFound({attached ? problem::printerRefused : problem::noPrinter, reason});
        emit openDeviceFail(QStringLiteral("openDeviceFail"));
        qDebug("open device fail\n");
        if (attached) {
            // Attached but refused: usually a missing permission on the device node.
            qDebug("usb error: %s\n", lastUsbError());
        }
        return false;
    }
    if (!lock.acquire(chosen.bus, chosen.device)) {
        // Two programs on one printer would read each other's replies.
        qDebug("printer %s/%s is in use by %s", qPrintable(chosen.bus), qPrintable(chosen.device),
               qPrintable(lock.holder()));
        emit problemFound({problem::printerBusy, lock.holder()});
        emit sendFail(QStringLiteral("SendFail"));
        return false;
    }
    return true;
}

void sendDataThread::closePrinter() {
    if (closePrinterQuietly()) {
        std::printf("close device successfully\n");
    } else {
        std::printf("close device fail\n");
    }
    std::fflush(stdout);
}

bool sendDataThread::closePrinterQuietly() {
    const QMutexLocker bus(&usbBus::mutex());
    const bool closed = closeDevice(printerIndex) == 0;
    lock.release();
    if (holdsBus) {
        holdsBus = false;
        // The watcher looks at the bus again at once.
        usbBus::giveBackFromJob();
    }
    return closed;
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

QString sendDataThread::readReply(bool &received) {
    char buffer[replyLength + 1] = {};
    const int result = bulkRead(printerIndex, inEndpoint, buffer, replyLength, transferTimeoutMs);
    // A failed read received nothing, and no count may reach past the buffer.
    received = result > 0 && isDeviceOpen(printerIndex);
    buffer[qBound(0, result, replyLength)] = '\0';
    return received ? QString::fromLatin1(buffer) : QString();
}

void sendDataThread::queryPrintState(bool once) {
    static const char query[] = "M700";
    const int queryLength = int(sizeof query) - 1;
    int missed = 0;
    while (!isInterruptionRequested()) {
        if (bulkWrite(printerIndex, outEndpoint, query, queryLength, transferTimeoutMs) !=
            queryLength) {
            qDebug("write M700 fail!");
            // After a stop the user has left: the query in flight failing is no news.
            if (!isInterruptionRequested()) {
                emit problemFound({problem::connectionLost, QString()});
                emit connectionLost(QStringLiteral("ConnectionLost"));
            }
            return;
        }
        // A stop requested while the query was written must not wait on a reply as well.
        if (isInterruptionRequested()) {
            return;
        }
        bool received = false;
        const QString reply = readReply(received);
        emit sendIsPrintingToGui(reply);
        // One loss is reported once; a reply ends it.
        missed = received ? 0 : missed + 1;
        if (missed == missedRepliesForLoss) {
            emit problemFound({problem::connectionLost, QString()});
            emit connectionLost(QStringLiteral("ConnectionLost"));
        }
        if (once) {
            return;
        }
        if (printerState::fromReply(reply).endsPrint()) {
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
    // The printer reads the job name in GBK. The process-wide codec stays as it is: file names
    // and the debug output go on in the system's encoding.
    QTextCodec *gbk = QTextCodec::codecForName("GBK");
    qDebug() << jobName << Qt::endl;
    const QByteArray encoded = gbk ? gbk->fromUnicode(announcement) : announcement.toLocal8Bit();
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
            emit problemFound({problem::printerRefused, QString::fromLocal8Bit(lastUsbError())});
            return Answer::Other;
        }
    }

    if (isInterruptionRequested()) {
        return Answer::Stopped;
    }

    // Twice the length asked for, so the answer always ends in a NUL inside the buffer.
    char answer[2 * answerLength] = {};
    const int result = bulkRead(printerIndex, inEndpoint, answer, answerLength, transferTimeoutMs);
    if (result < 0) {
        // Whatever a failed read left behind is not an answer.
        answer[0] = '\0';
    }
    qDebug() << "result" << answer;
    if (answer[0] == 'o' && answer[1] == 'k') {
        return Answer::Ok;
    }
    if (answer[0] == 'n' && answer[1] == 'o') {
        emit problemFound({problem::declined, QString()});
        return Answer::No;
    }
    if (!isDeviceOpen(printerIndex)) {
        emit problemFound({problem::printerRefused, QString::fromLocal8Bit(lastUsbError())});
    } else if (result <= 0) {
        emit problemFound({problem::noAnswer, QString()});
    } else {
        emit problemFound({problem::unexpectedAnswer,
                           QString::fromLatin1(answer, qstrnlen(answer, size_t(answerLength)))});
    }
    return Answer::Other;
}

bool sendDataThread::uploadJob() {
    QDataStream stream(jobFile.get());
    int length = stream.readRawData(chunk.get(), chunkLength);
    emit sending(QStringLiteral("Sending"));
    quint64 sent = 0;
    sentSoFar.store(0, std::memory_order_relaxed);
    int percentShown = -1;
    while (length > 0) {
        if (isInterruptionRequested()) {
            return false;
        }
        const int written =
            bulkWrite(printerIndex, outEndpoint, chunk.get(), length, transferTimeoutMs);
        // A result of 1 is also "no transfer made"; only an open handle makes it one byte sent.
        if (written != length || !isDeviceOpen(printerIndex)) {
            qDebug("write data fail!\n");
            emit problemFound({problem::uploadBroken, QString(), qint64(sent), qint64(jobSize)});
            emit sendFail(QStringLiteral("SendFail"));
            return false;
        }
        sent += quint64(written);
        sentSoFar.store(qint64(sent), std::memory_order_relaxed);
        length = stream.readRawData(chunk.get(), chunkLength);
        // An empty job size (the file grew after it was measured) gives no percentage. A value
        // the bar already shows costs the front ends a wake-up for nothing; the last always goes.
        const int percent = jobSize != 0 ? int(qMin<quint64>(sent * 100 / jobSize, INT_MAX)) : -1;
        if (percent >= 0 && (percent != percentShown || length <= 0)) {
            percentShown = percent;
            emit setProgressValue(percent);
        }
    }
    if (length < 0) {
        qDebug("read data fail!\n");
        emit problemFound({problem::uploadBroken, QString(), qint64(sent), qint64(jobSize)});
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
    if (work == task::queryState) {
        queryPrintState(true);
        return;
    }
    // The job is opened before the printer hears of it: a printer that stores jobs by name
    // must not have a good one replaced by nothing.
    jobFile = std::make_unique<QFile>(jobPath);
    if (!jobFile->open(QIODevice::ReadOnly)) {
        jobFile.reset();
        emit problemFound({problem::jobUnreadable, jobPath});
        emit openFail(QStringLiteral("openFail"));
        return;
    }
    qDebug() << "openfile" << jobName;
    emit openDeviceSuccess(QStringLiteral("openDeviceSuccess"));

    const Answer answer = announceJob();
    if (answer == Answer::Ok && uploadJob()) {
        jobFile.reset();
        emit sendEnd(QStringLiteral("SendEnd"));
        if (pause(settleMs)) {
            queryPrintState();
        }
        return;
    }
    jobFile.reset();
    switch (answer) {
    case Answer::No:
        queryPrintState();
        return;
    case Answer::Other:
        emit sendFail(QStringLiteral("SendFail"));
        return;
    case Answer::Ok:
    case Answer::Stopped:
        return;
    }
}
