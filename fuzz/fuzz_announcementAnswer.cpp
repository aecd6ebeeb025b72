// SPDX-License-Identifier: GPL-3.0-or-later
// The printer's answer to the announcement, and the transfers around it, from the input:
//   byte 0   bits 0-1 the job: an empty file, one byte (a write result of 1 is then both "sent"
//            and "no transfer made"), four bytes
//            bits 2-4 the claim that the printer refuses, counting from 1 (0: none)
//            bits 5-7 whether the announcement write, the upload write and the answer read
//            return a result of their own; each such result follows as a little-endian int32
//   rest     the answer's bytes
// A "PrintFinished" reply ends any polling that follows.

#include "fakeUsb.h"
#include "harness.h"
#include "jobFiles.h"
#include "signalLog.h"

#include <QStringList>

using fakeusb::Call;
using fakeusb::Step;

namespace {

struct Job {
    QByteArray bytes;
    QString path;
};

Job jobs[4];

enum class Outcome { Refused, Polled, UploadFailed, Uploaded };

// Sorts the emissions into the only orders the worker may produce.
Outcome outcomeOf(const QStringList &lines) {
    int i = 0;
    auto next = [&](const char *prefix) {
        if (i < lines.size() && lines[i].startsWith(QLatin1String(prefix))) {
            ++i;
            return true;
        }
        return false;
    };
    auto polls = [&] {
        while (next("sendIsPrintingToGui:")) {
        }
    };
    Outcome outcome = Outcome::Polled;
    if (next("sendFail:SendFail")) {
        outcome = Outcome::Refused;
    } else if (next("sending:Sending")) {
        while (next("setProgressValue:")) {
        }
        if (next("sendFail:SendFail")) {
            outcome = Outcome::UploadFailed;
        } else if (next("sendEnd:SendEnd")) {
            outcome = Outcome::Uploaded;
            polls();
        }
    } else {
        polls();
    }
    if (i != lines.size()) {
        fuzz::fail("emissions out of order", lines.join('\n'));
    }
    return outcome;
}

QString describe(const QVector<Call> &calls, const QStringList &lines) {
    QStringList text;
    for (const Call &call : calls) {
        text << QStringLiteral("%1 size %2 result %3 data %4")
                    .arg(call.function)
                    .arg(call.size)
                    .arg(call.result)
                    .arg(QString::fromLatin1(call.data.toHex()));
    }
    return text.join('\n') + QStringLiteral("\nemitted:\n") + lines.join('\n');
}

void check(const Job &job, const fuzz::InlineWorker &worker, const QStringList &lines) {
    const QVector<Call> calls = fakeusb::calls();
    // Described only on failure: most inputs pass, and the text costs more than the run.
    auto fail = [&](const char *invariant) {
        fuzz::fail(invariant, fakeusb::violations().join('\n') + '\n' + describe(calls, lines));
    };
    if (!fakeusb::violations().isEmpty()) {
        fail("misuse of the library");
    }
    // The printer and the job opened; every failure and lost contact comes with its reason.
    if (lines.value(0) != QLatin1String("openDeviceSuccess:openDeviceSuccess")) {
        fail("the opened printer was not reported");
    }
    QStringList order;
    for (int i = 1; i < lines.size(); ++i) {
        const QString &line = lines[i];
        if (line.startsWith(QLatin1String("problem:"))) {
            continue;
        }
        const bool explained = lines[i - 1].startsWith(QLatin1String("problem:"));
        if ((line == QLatin1String("sendFail:SendFail") ||
             line == QLatin1String("connectionLost:ConnectionLost")) &&
            !explained) {
            fail("a failure without its reason");
        }
        if (line != QLatin1String("connectionLost:ConnectionLost")) {
            order << line;
        }
    }
    const Outcome outcome = outcomeOf(order);

    // What the worker could have received: nothing when the read failed or was never made.
    int answerAt = calls.size();
    QByteArray answer;
    for (int i = 0; i < calls.size(); ++i) {
        if (calls[i].function == QLatin1String("usb_bulk_read")) {
            answerAt = i;
            answer = calls[i].result >= 0 ? calls[i].data : QByteArray();
            break;
        }
    }
    const QByteArray announcement = "M28 job.gcode S" + QByteArray::number(job.bytes.size());
    for (int i = 0; i < answerAt; ++i) {
        if (calls[i].function == QLatin1String("usb_bulk_write") &&
            !announcement.startsWith(calls[i].data)) {
            fail("the announcement was not what the job asks for");
        }
    }
    QVector<Call> writesAfter;
    for (int i = answerAt + 1; i < calls.size(); ++i) {
        if (calls[i].function == QLatin1String("usb_bulk_write")) {
            writesAfter << calls[i];
        }
    }
    const bool uploaded =
        job.bytes.isEmpty() || (!writesAfter.isEmpty() && writesAfter[0].data == job.bytes &&
                                writesAfter[0].result == job.bytes.size());
    if (answer.startsWith("no")) {
        if (outcome != Outcome::Polled || !lines.contains("problem:declined")) {
            fail("\"no\" did not lead straight to polling");
        }
    } else if (!answer.startsWith("ok")) {
        if (outcome != Outcome::Refused) {
            fail("an answer that is neither \"ok\" nor \"no\" was not a failure");
        }
    } else if (outcome != (uploaded ? Outcome::Uploaded : Outcome::UploadFailed)) {
        fail(uploaded ? "a complete upload did not end in sendEnd"
                      : "sendEnd after a failed or missing write");
    }

    int polls = 0;
    int lastProgress = -1;
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1String("setProgressValue:"))) {
            const int value = line.section(':', 1).toInt();
            if (value < lastProgress || value > 100) {
                fail("progress out of range or going back");
            }
            lastProgress = value;
        }
        polls += line.startsWith(QLatin1String("sendIsPrintingToGui:"));
    }
    if (outcome == Outcome::Uploaded && lastProgress != (job.bytes.isEmpty() ? -1 : 100)) {
        fail("a complete upload did not end at 100 %");
    }
    // Every reply shown follows a state query the printer accepted in full.
    int acceptedQueries = 0;
    for (int i = outcome == Outcome::Uploaded && !job.bytes.isEmpty() ? 1 : 0;
         i < writesAfter.size(); ++i) {
        acceptedQueries += writesAfter[i].data == "M700" && writesAfter[i].result == 4;
    }
    const bool polling = outcome == Outcome::Polled || outcome == Outcome::Uploaded;
    if (polls != (polling ? acceptedQueries : 0)) {
        fail("replies shown do not match the state queries made");
    }
    const bool settled = !worker.pauses.isEmpty() && worker.pauses[0] == 200;
    if (settled != (outcome == Outcome::Uploaded) ||
        worker.pauses.count(2000) + settled != worker.pauses.size()) {
        fail("unexpected waits");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::silenceQt();
    static JobFiles files;
    const QByteArray contents[4] = {"", "\n", "G28\n", "G28\n"};
    for (int i = 0; i < 4; ++i) {
        jobs[i] = {contents[i], files.write(QStringLiteral("job%1.gcode").arg(i), contents[i])};
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input input(data, size);
    const quint8 config = input.byte();
    const Job &job = jobs[config & 3];
    const int refusedClaim = (config >> 2) & 7;
    auto step = [&](int bit) {
        Step s;
        if (config & (1 << bit)) {
            s.result = input.int32();
        }
        return s;
    };
    const Step announcement = step(5);
    const Step upload = step(6);
    Step answer = step(7);
    answer.bytes = input.rest();

    fuzz::freshPrinter();
    if (refusedClaim != 0) {
        fakeusb::failClaim(refusedClaim);
    }
    fakeusb::queueWrite(announcement);
    fakeusb::queueWrite(upload);
    fakeusb::queueRead(answer);
    fakeusb::queueReads({QStringLiteral("PrintFinished")});

    fuzz::InlineWorker worker;
    SignalLog log(worker);
    // One reply ends the polling; the bound only guards against a worker that ignores it.
    worker.keepGoing = [&worker] { return worker.pauses.size() < 8; };
    worker.setJob(job.path, QStringLiteral("job.gcode"), quint32(job.bytes.size()));
    worker.runHere();
    check(job, worker, log.lines());
    return 0;
}
