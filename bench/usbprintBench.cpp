// SPDX-License-Identifier: GPL-3.0-or-later
// Measures the worker's upload and polling cost against a fake printer. Run by hand; it is not a
// test and prints PASS/MISS against targets without failing on them.

#include "benchCommit.h"
#include "cli/commandLine.h"
#include "cli/printerSession.h"
#include "cli/terminalReporter.h"
#include "link/printEstimate.h"
#include "link/sendDataThread.h"
#include "link/usbAccess.h"
#include "printerSink.h"
#include "ui/sendDataWidget.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr qint64 MiB = 1024 * 1024;
constexpr int chunkLength = 1048575; // the worker's upload chunk
constexpr double fullSpeedBytesPerSecond = 1.216e6;
// Rounds of the paired figures (1 and 5); --rounds sets another number.
int pipelineRounds = 11;
constexpr int pollCycles = 10;
constexpr int idleMs = 10000;
const char peakRssMode[] = "--peak-rss";

// Throughput jobs end with their upload; the settle wait and the state queries are measured
// separately with the window's own worker.
class UploadOnlyThread : public sendDataThread {
public:
    // As the window readies its own worker.
    UploadOnlyThread() { prepareChunk(); }

protected:
    bool pause(unsigned long) override { return false; }
};

QtMessageHandler defaultHandler = nullptr;

// The worker's debug lines would break up the report.
void dropDebugLines(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    if (type != QtDebugMsg) {
        defaultHandler(type, context, message);
    }
}

double seconds(qint64 ns) {
    return double(ns) / 1e9;
}

double mibPerSecond(qint64 bytes, qint64 ns) {
    return double(bytes) / double(MiB) / seconds(ns);
}

template <typename T> T median(std::vector<T> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void verdict(const char *figure, bool pass) {
    std::printf("   %-40s %s\n", figure, pass ? "PASS" : "MISS");
}

QByteArray firstLineOf(const char *path, const char *prefix) {
    QFile file(QString::fromLatin1(path));
    if (file.open(QIODevice::ReadOnly)) {
        for (QByteArray line = file.readLine(); !line.isEmpty(); line = file.readLine()) {
            if (line.startsWith(prefix)) {
                return line.trimmed();
            }
        }
    }
    return QByteArray();
}

void printMachine() {
    utsname system{};
    uname(&system);
    const QByteArray model = firstLineOf("/proc/cpuinfo", "model name");
    char date[32] = {};
    const std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&now));
    std::printf("usbprint_bench  %s  commit %s\n", date, USBPRINT_COMMIT);
    std::printf("machine: nproc %ld, %s, %s %s\n", sysconf(_SC_NPROCESSORS_ONLN),
                model.mid(model.indexOf(':') + 2).constData(), system.sysname, system.release);
    std::printf("load average at start: %s\n", firstLineOf("/proc/loadavg", "").constData());
#ifdef __OPTIMIZE__
    std::printf("build: optimised\n\n");
#else
    std::printf("build: NOT optimised, configure with -DCMAKE_BUILD_TYPE=RelWithDebInfo\n\n");
#endif
}

// Writes size bytes of G-code lines, flushed to disk so write-back does not disturb the timing.
// Falls back to a sparse file when the disk lacks room; reading holes still copies through the
// page cache.
bool writeJobFile(const QString &path, qint64 size) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        return false;
    }
    struct statvfs disk {};
    const bool roomy = fstatvfs(fd, &disk) == 0 &&
                       qint64(disk.f_bavail) * qint64(disk.f_frsize) > size + 1024 * MiB;
    bool ok = true;
    if (roomy) {
        static const QByteArray line = "G1 X10.5 Y20.25 E0.125\n";
        QByteArray block;
        while (block.size() < MiB) {
            block += line;
        }
        for (qint64 left = size; ok && left > 0; left -= qMin<qint64>(left, MiB)) {
            const size_t length = size_t(qMin<qint64>(left, MiB));
            ok = ::write(fd, block.constData(), length) == ssize_t(length);
        }
    } else {
        std::printf("   (little disk space: %s is sparse)\n",
                    qPrintable(QFileInfo(path).fileName()));
        ok = ftruncate(fd, size) == 0;
    }
    ok = fsync(fd) == 0 && ok;
    return ::close(fd) == 0 && ok;
}

// Reads the file in the worker's chunk size with nothing else around it. Returns the elapsed
// time, or -1 when it did not read size bytes.
qint64 plainReadNs(const QString &path, qint64 size) {
    const std::unique_ptr<char[]> buffer(new char[chunkLength]);
    const qint64 begin = printersink::monotonicNs();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    qint64 total = 0;
    ssize_t got = 0;
    while (fd >= 0 && (got = ::read(fd, buffer.get(), chunkLength)) > 0) {
        total += got;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    const qint64 elapsed = printersink::monotonicNs() - begin;
    return total == size ? elapsed : -1;
}

struct Upload {
    qint64 beginNs = 0; // the monotonic clock as the worker was started
    qint64 ns = -1;     // from then until the GUI thread has handled "SendEnd"; -1: never
    printersink::Tally tally;
};

// One job through the real worker up to the end of its upload, with the window receiving its
// signals on this (the GUI) thread.
Upload upload(sendDataWidget &window, const QString &path, qint64 size, double bytesPerSecond) {
    printersink::Script script;
    script.jobSize = size;
    script.bytesPerSecond = bytesPerSecond;
    printersink::start(script);

    Upload result;
    UploadOnlyThread thread;
    QEventLoop loop;
    window.connectWorker(thread);
    // Connected after the window, so this runs once the window has handled every signal before.
    QObject::connect(&thread, &sendDataThread::sendEnd, &loop,
                     [&] { result.ns = printersink::monotonicNs() - result.beginNs; });
    QObject::connect(&thread, &QThread::finished, &loop, &QEventLoop::quit);
    thread.setJob(path, QFileInfo(path).fileName(), quint32(size));
    result.beginNs = printersink::monotonicNs();
    thread.start();
    loop.exec();
    thread.wait();
    closeDevice(0);
    result.tally = printersink::tally();
    return result;
}

// Whether the printer received exactly the announced job; says what went wrong when not.
bool intact(const Upload &run, const QString &path, qint64 size) {
    const QByteArray announcement =
        "M28 " + QFile::encodeName(QFileInfo(path).fileName()) + " S" + QByteArray::number(size);
    const bool ok = run.ns >= 0 && run.tally.announcement == announcement &&
                    run.tally.dataBytes == size &&
                    run.tally.dataWrites == int((size + chunkLength - 1) / chunkLength) &&
                    run.tally.surprises == 0;
    if (!ok) {
        std::printf("   BROKEN: %s: received %lld bytes in %d writes, %d surprises, "
                    "announcement \"%s\"\n",
                    qPrintable(QFileInfo(path).fileName()), run.tally.dataBytes,
                    run.tally.dataWrites, run.tally.surprises, run.tally.announcement.constData());
    }
    return ok;
}

// The command-line program's upload: its session as `usbprint-send --no-follow FILE` runs it,
// reporting as on a terminal (into /dev/null), from start() until the session has ended with
// the printer closed.
Upload cliUpload(const QString &path, qint64 size) {
    printersink::Script script;
    script.jobSize = size;
    printersink::start(script);

    Upload result;
    commandLine options;
    options.what = commandLine::mode::send;
    options.file = path;
    options.follow = false;
    QFile null(QStringLiteral("/dev/null"));
    if (!null.open(QIODevice::WriteOnly)) {
        return result;
    }
    terminalReporter reporter(null, terminalReporter::style::terminal);
    printerSession session(options, reporter, null);
    QEventLoop loop;
    QObject::connect(&session, &printerSession::finished, &loop, [&](int exitCode) {
        if (exitCode == 0) {
            result.ns = printersink::monotonicNs() - result.beginNs;
        }
        loop.quit();
    });
    result.beginNs = printersink::monotonicNs();
    QTimer::singleShot(0, &session, &printerSession::start);
    loop.exec();
    result.tally = printersink::tally();
    return result;
}

using UploadRun = std::function<Upload(const QString &path, qint64 size)>;

bool pipelineFigure(const char *title, const UploadRun &run, const QDir &folder) {
    const qint64 size = 256 * MiB;
    const QString path = folder.filePath(QStringLiteral("pipeline.gcode"));
    std::printf("%s: %lld MiB, warm page cache, instant transfers, %d paired rounds\n", title,
                size / MiB, pipelineRounds);
    if (!writeJobFile(path, size) || plainReadNs(path, size) < 0) {
        std::printf("   BROKEN: cannot write and read %s\n", qPrintable(path));
        return false;
    }
    std::vector<qint64> uploads;
    std::vector<qint64> reads;
    std::vector<double> ratios;
    std::vector<qint64> untilFirstChunk;
    std::vector<qint64> chunks;
    std::vector<long> preemptions;
    std::vector<qint64> estimates;
    bool ok = true;
    for (int round = 0; ok && round < pipelineRounds; ++round) {
        // What the front ends read beside the job: the slicer's estimate, from the job's ends.
        const qint64 estimateBegin = printersink::monotonicNs();
        readPrintEstimate(path);
        estimates.push_back(printersink::monotonicNs() - estimateBegin);
        const Upload sent = run(path, size);
        const qint64 read = plainReadNs(path, size);
        ok = intact(sent, path, size) && read > 0;
        uploads.push_back(sent.ns);
        reads.push_back(read);
        ratios.push_back(double(sent.ns) / double(read));
        untilFirstChunk.push_back(sent.tally.firstDataNs - sent.beginNs);
        chunks.push_back(sent.tally.lastDataNs - sent.tally.firstDataNs);
        preemptions.push_back(sent.tally.dataPreemptions);
    }
    QFile::remove(path);
    if (!ok) {
        return false;
    }
    const double ratio = median(ratios);
    std::printf("   upload  %8.1f ms  %7.0f MiB/s  (median)\n", median(uploads) / 1e6,
                mibPerSecond(size, median(uploads)));
    std::printf("   read()  %8.1f ms  %7.0f MiB/s  (median)\n", median(reads) / 1e6,
                mibPerSecond(size, median(reads)));
    std::printf("   upload time / read time  %.3f  (median of the rounds' ratios; "
                "min %.3f, max %.3f)\n",
                ratio, *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
    std::printf("   the upload's parts (medians): %.1f ms until the first chunk was written, "
                "%.1f ms from it\n   to the last, the worker switched out %ld times meanwhile\n",
                median(untilFirstChunk) / 1e6, median(chunks) / 1e6, median(preemptions));
    // Per chunk, the upload's steady state beside the read's: what a regression moves.
    const qint64 chunkCount = (size + chunkLength - 1) / chunkLength;
    std::printf("   per chunk: %.1f us from one chunk's write to the next, %.1f us of read()\n",
                double(median(chunks)) / 1e3 / double(chunkCount - 1),
                double(median(reads)) / 1e3 / double(chunkCount));
    std::printf("   reading the slicer's estimate, beside the upload: %.1f us (median), %.2f%% of "
                "the upload\n",
                double(median(estimates)) / 1e3,
                100.0 * double(median(estimates)) / double(median(uploads)));
    verdict("target <= 1.10", ratio <= 1.10);
    return true;
}

bool linkFigure(sendDataWidget &window, const QDir &folder) {
    const qint64 size = 16 * MiB;
    const QString path = folder.filePath(QStringLiteral("link.gcode"));
    std::printf("\n2. Link use on a simulated full-speed link: %lld MiB job, each write sleeps "
                "its size / %.3f MB/s\n   from its own start (absolute deadline per transfer)\n",
                size / MiB, fullSpeedBytesPerSecond / 1e6);
    if (!writeJobFile(path, size) || plainReadNs(path, size) < 0) {
        std::printf("   BROKEN: cannot write and read %s\n", qPrintable(path));
        return false;
    }
    const Upload run = upload(window, path, size, fullSpeedBytesPerSecond);
    QFile::remove(path);
    if (!intact(run, path, size)) {
        return false;
    }
    const double wire = double(size) / fullSpeedBytesPerSecond;
    const double ratio = seconds(run.ns) / wire;
    std::printf("   upload %.4f s, pure wire time %.4f s (the fake's sleeps woke %.3f ms late in "
                "all)\n",
                seconds(run.ns), wire, double(run.tally.overshootNs) / 1e6);
    std::printf("   upload time / wire time  %.4f\n", ratio);
    verdict("target <= 1.01", ratio <= 1.01);
    return true;
}

printersink::Usage operator-(const printersink::Usage &after, const printersink::Usage &before) {
    return {after.cpuNs - before.cpuNs, after.sleeps - before.sleeps};
}

// Runs the event loop for ms and returns the process's usage meanwhile.
printersink::Usage loopUsage(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    const printersink::Usage before = printersink::processUsage();
    loop.exec();
    return printersink::processUsage() - before;
}

// What one poll cycle's two wake-ups cost on this machine without Qt: a thread wakes from a 2 s
// timed wait and wakes the blocked main thread, as the worker and the GUI thread do. Returns the
// process's usage over all cycles; cpuNs is -1 when a call failed.
printersink::Usage bareWakeUps() {
    const int wake = eventfd(0, 0);
    if (wake < 0) {
        return {-1, 0};
    }
    std::mutex lock;
    std::condition_variable never;
    std::vector<printersink::Usage> samples;
    bool wrote = true;
    bool waited = true;
    std::thread poller([&] {
        std::unique_lock<std::mutex> held(lock);
        for (int cycle = 0; cycle <= pollCycles; ++cycle) {
            samples.push_back(printersink::processUsage());
            const uint64_t one = 1;
            wrote = ::write(wake, &one, sizeof one) == sizeof one && wrote;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (cycle < pollCycles &&
                   never.wait_until(held, deadline) != std::cv_status::timeout) {
            }
        }
    });
    for (int cycle = 0; cycle <= pollCycles; ++cycle) {
        pollfd ready{wake, POLLIN, 0};
        uint64_t count = 0;
        waited = ::poll(&ready, 1, -1) == 1 && ::read(wake, &count, sizeof count) == sizeof count &&
                 waited;
    }
    poller.join();
    ::close(wake);
    if (!wrote || !waited) {
        return {-1, 0};
    }
    return samples[pollCycles] - samples[0];
}

bool pollFigure(const QDir &folder) {
    const qint64 size = MiB;
    const QString path = folder.filePath(QStringLiteral("poll.gcode"));
    std::printf("\n3. Polling cost: %d cycles of the window's own worker, real 2 s waits, "
                "QT_QPA_PLATFORM=offscreen\n",
                pollCycles);
    if (!writeJobFile(path, size)) {
        std::printf("   BROKEN: cannot write %s\n", qPrintable(path));
        return false;
    }
    printersink::Usage idle;
    {
        sendDataWidget window;
        window.setJobPath(path);
        window.show();
        // The window's first paint happens in the loop's first turns; idle starts after it.
        loopUsage(500);
        idle = loopUsage(idleMs);

        QEventLoop loop;
        printersink::Script script;
        script.jobSize = size;
        script.busyPolls = pollCycles;
        script.onLastReply = [&loop] {
            QMetaObject::invokeMethod(
                &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
        };
        printersink::start(script);
        QPushButton *send = window.findChild<QPushButton *>();
        if (!send) {
            std::printf("   BROKEN: the window has no send button\n");
            return false;
        }
        send->click();
        loop.exec();
        // Leaving the scope destroys the window, which waits for its worker.
    }
    closeDevice(0);
    QFile::remove(path);
    const printersink::Tally tally = printersink::tally();
    if (tally.polls != pollCycles + 1 || tally.surprises != 0 || tally.dataBytes != size) {
        std::printf("   BROKEN: %d state queries, %d surprises, %lld bytes\n", tally.polls,
                    tally.surprises, tally.dataBytes);
        return false;
    }
    const printersink::Usage bare = bareWakeUps();
    std::vector<qint64> cycles;
    for (int cycle = 0; cycle < pollCycles; ++cycle) {
        cycles.push_back((tally.pollUsage[cycle + 1] - tally.pollUsage[cycle]).cpuNs);
    }
    const printersink::Usage polling = tally.pollUsage[pollCycles] - tally.pollUsage[0];
    const qint64 wall = tally.pollClockNs[pollCycles] - tally.pollClockNs[0];
    const double perCycleMs = double(polling.cpuNs) / 1e6 / pollCycles;
    std::printf("   idle event loop, window shown: %.3f ms CPU in %.0f s (%.4f ms per 2 s), "
                "%ld sleep(s)\n   counting the timer that ends it\n",
                double(idle.cpuNs) / 1e6, idleMs / 1e3,
                double(idle.cpuNs) / 1e6 / (idleMs / 2000.0), idle.sleeps);
    std::printf("   for reference, without Qt: a thread waking from a 2 s wait and waking the "
                "main thread\n   costs %.4f ms CPU and %.1f sleeps per cycle\n",
                double(bare.cpuNs) / 1e6 / pollCycles, double(bare.sleeps) / pollCycles);
    std::printf("   polling: %.3f ms CPU in %.2f s, whole process, nothing subtracted, %.1f sleeps "
                "per cycle;\n   first cycle %.4f ms, median cycle %.4f ms\n",
                double(polling.cpuNs) / 1e6, seconds(wall), double(polling.sleeps) / pollCycles,
                double(cycles.front()) / 1e6, double(median(cycles)) / 1e6);
    std::printf("   CPU per cycle  %.4f ms  (cycle %.3f s)\n", perCycleMs,
                seconds(wall) / pollCycles);
    verdict("target < 0.1 ms", perCycleMs < 0.1);
    if (bare.cpuNs <= 0) {
        std::printf("   BROKEN: the bare wake-ups could not be measured\n");
        return false;
    }
    // The same two wake-ups bare, measured in this run: what the program adds to them.
    const double againstBare = double(polling.cpuNs) / double(bare.cpuNs);
    std::printf("   CPU per cycle / the bare wake-ups  %.2f\n", againstBare);
    verdict("target <= 1.5", againstBare <= 1.5);
    return true;
}

qint64 peakRssKiB() {
    const QByteArray line = firstLineOf("/proc/self/status", "VmHWM:");
    return line.mid(6).trimmed().split(' ').value(0).toLongLong();
}

// The child's side of figure 4: one upload in a fresh process, then its peak resident memory.
int peakRssChild(const QString &path) {
    const qint64 size = QFileInfo(path).size();
    sendDataWidget window;
    window.show();
    const Upload run = upload(window, path, size, 0);
    if (!intact(run, path, size)) {
        return 1;
    }
    std::printf("%lld\n", peakRssKiB());
    return 0;
}

// Returns the child's peak resident memory in KiB, or -1.
qint64 peakRssOfUpload(const QDir &folder, qint64 size) {
    const QString path = folder.filePath(QStringLiteral("memory.gcode"));
    if (!writeJobFile(path, size)) {
        std::printf("   BROKEN: cannot write %s\n", qPrintable(path));
        return -1;
    }
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QStringLiteral("/proc/self/exe"), {QString::fromLatin1(peakRssMode), path});
    const bool finished = child.waitForFinished(-1);
    const QByteArray output = child.readAllStandardOutput();
    QFile::remove(path);
    bool parsed = false;
    const qint64 kib = output.trimmed().toLongLong(&parsed);
    if (!finished || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0 ||
        !parsed) {
        std::printf("   BROKEN: the %lld MiB child failed: %s\n", size / MiB, output.constData());
        return -1;
    }
    return kib;
}

bool memoryFigure(const QDir &folder) {
    std::printf("\n4. Memory: peak resident (VmHWM) of a fresh process uploading the job\n");
    const qint64 small = peakRssOfUpload(folder, 16 * MiB);
    const qint64 large = peakRssOfUpload(folder, 1024 * MiB);
    if (small < 0 || large < 0) {
        return false;
    }
    const qint64 difference = large - small;
    std::printf("   16 MiB job  %7.1f MiB\n", double(small) / 1024);
    std::printf("   1 GiB job   %7.1f MiB\n", double(large) / 1024);
    std::printf("   difference  %7.1f MiB\n", double(difference) / 1024);
    verdict("target < 4 MiB", difference < 4 * 1024);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    // Painting goes to memory, the same on every machine, with or without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    defaultHandler = qInstallMessageHandler(dropDebugLines);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The programs' cost against a fake printer."));
    parser.addHelpOption();
    const QCommandLineOption figureOption(QStringLiteral("figure"),
                                          QStringLiteral("Measure only figure N (1 to 5)."),
                                          QStringLiteral("N"));
    const QCommandLineOption roundsOption(QStringLiteral("rounds"),
                                          QStringLiteral("Rounds of figures 1 and 5 (default 11)."),
                                          QStringLiteral("R"));
    // The memory figure measures a job in a child process of its own.
    QCommandLineOption peakRssOption(QLatin1String(peakRssMode + 2),
                                     QStringLiteral("(internal) one upload, its peak RSS."),
                                     QStringLiteral("JOB"));
    peakRssOption.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOptions({figureOption, roundsOption, peakRssOption});
    parser.process(app);
    if (parser.isSet(peakRssOption)) {
        return peakRssChild(parser.value(peakRssOption));
    }
    bool numbers = true;
    const int only = parser.isSet(figureOption) ? parser.value(figureOption).toInt(&numbers) : 0;
    if (parser.isSet(roundsOption) && numbers) {
        pipelineRounds = parser.value(roundsOption).toInt(&numbers);
    }
    if (!numbers || only < 0 || only > 5 || pipelineRounds < 1 ||
        !parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "usage: usbprint_bench [--figure N] [--rounds R]\n");
        return 2;
    }
    const auto wanted = [only](int figure) { return only == 0 || only == figure; };

    // A session's runtime folder is in memory (/run/user/UID); without one, Qt's fallback under
    // /tmp would add a disk sync of the printer lock to every job.
    QTemporaryDir runtimeHolder(QStringLiteral("/dev/shm/usbprint-bench-XXXXXX"));
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") && runtimeHolder.isValid()) {
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeHolder.path()));
    }

    QTemporaryDir folderHolder;
    if (!folderHolder.isValid()) {
        std::fprintf(stderr, "cannot make a temporary folder\n");
        return 1;
    }
    const QDir folder(folderHolder.path());
    const QString startFolder = QDir::currentPath();
    // The window appends to printLog.txt in the current folder.
    QDir::setCurrent(folder.path());

    printMachine();
    bool ok = true;
    {
        sendDataWidget window;
        window.show();
        if (wanted(1)) {
            ok = pipelineFigure(
                     "1. Upload pipeline against a plain read",
                     [&window](const QString &path, qint64 size) {
                         return upload(window, path, size, 0);
                     },
                     folder) &&
                 ok;
        }
        if (wanted(2)) {
            ok = linkFigure(window, folder) && ok;
        }
    }
    if (wanted(3)) {
        ok = pollFigure(folder) && ok;
    }
    if (wanted(4)) {
        ok = memoryFigure(folder) && ok;
    }
    if (wanted(5)) {
        // The slicer's output name would rename the job the sink expects.
        qunsetenv("SLIC3R_PP_OUTPUT_NAME");
        std::printf("\n");
        ok = pipelineFigure("5. The command-line program's upload against a plain read", cliUpload,
                            folder) &&
             ok;
    }
    std::fflush(stdout);

    QDir::setCurrent(startFolder);
    return ok ? 0 : 1;
}
