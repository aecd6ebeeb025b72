// SPDX-License-Identifier: GPL-3.0-or-later
// The poll loop fed with the input's replies. Byte 0 bit 0 picks how polling starts: the
// printer answers "no", or "ok" and the upload of a four-byte job comes first. Then one record
// per state query, until the input ends:
//   header   bits 0-4 the reply's length, bit 5 the read returns a result of its own, bit 6 the
//            "M700" write does, bit 7 the printer refuses a claim during this query
//   results  a little-endian int32 each, read result first
//   claim    when bit 7 is set: bit 0 of one more byte refuses the read's claim, else the write's
//   reply    its bytes
// The worker's waits return at once, and it stops once every reply has been shown. Three
// queries in a row without a reply, or one that cannot be written, are a lost contact.

#include "fakeUsb.h"
#include "harness.h"
#include "jobFiles.h"
#include "signalLog.h"

#include <QStringList>

#include <algorithm>

using fakeusb::Step;

namespace {

constexpr int maxQueries = 64;
constexpr int replyLength = 30;

enum class Refusal { None, Write, Read };

struct Query {
    Step write;
    Step read;
    Refusal refusal = Refusal::None;
};

QString jobPath;

bool isEndWord(const QString &reply) {
    return reply == QLatin1String("PrintFinished") || reply == QLatin1String("PrintStop");
}

QVector<Query> parse(fuzz::Input &input) {
    QVector<Query> queries;
    while (!input.atEnd() && queries.size() < maxQueries) {
        const quint8 header = input.byte();
        Query query;
        if (header & 0x20) {
            query.read.result = input.int32();
        }
        if (header & 0x40) {
            query.write.result = input.int32();
        }
        if (header & 0x80) {
            query.refusal = (input.byte() & 1) ? Refusal::Read : Refusal::Write;
        }
        query.read.bytes = input.bytes(header & 0x1f);
        queries << query;
    }
    // With nothing scripted the worker still makes its first query; the fake's read times out.
    if (queries.isEmpty()) {
        queries << Query{Step{}, Step{-110, {}, 0}, Refusal::None};
    }
    return queries;
}

// What the worker must emit for its queries, worked out from the script alone.
QStringList expectedLines(const QVector<Query> &queries) {
    const QStringList lost{"problem:connectionLost", "connectionLost:ConnectionLost"};
    QStringList lines;
    int missed = 0;
    for (int i = 0; i < queries.size(); ++i) {
        const Query &query = queries[i];
        const int written = query.write.result == Step::automatic ? 4 : query.write.result;
        if (query.refusal == Refusal::Write || written != 4) {
            lines << lost;
            break;
        }
        const int copied = std::min(int(query.read.bytes.size()), replyLength);
        const int result = query.read.result == Step::automatic ? copied : query.read.result;
        // A refused claim closes the printer: nothing was read, and nothing more can be asked.
        const bool received = query.refusal != Refusal::Read && result > 0;
        // A count beyond what arrived is not believed; the reply also ends at a NUL.
        const int kept = received ? std::min(copied, std::clamp(result, 0, replyLength)) : 0;
        const QString reply = QString::fromLatin1(query.read.bytes.left(kept).constData());
        lines << QStringLiteral("sendIsPrintingToGui:") + reply;
        missed = received ? 0 : missed + 1;
        if (missed == 3) {
            lines << lost;
        }
        if (isEndWord(reply)) {
            break;
        }
        if (query.refusal == Refusal::Read) {
            // The next query, if the script has one, finds the printer closed.
            if (i + 1 < queries.size()) {
                lines << lost;
            }
            break;
        }
    }
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::silenceQt();
    static JobFiles files;
    jobPath = files.write(QStringLiteral("job.gcode"), "G28\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input input(data, size);
    const bool uploadFirst = input.byte() & 1;
    const QVector<Query> queries = parse(input);

    fuzz::freshPrinter();
    fakeusb::queueWrite(Step{});
    fakeusb::queueReads({uploadFirst ? QStringLiteral("ok") : QStringLiteral("no")});
    if (uploadFirst) {
        fakeusb::queueWrite(Step{});
    }
    // Claims so far: the announcement, the answer and, when there is one, the upload.
    int claims = uploadFirst ? 3 : 2;
    for (const Query &query : queries) {
        fakeusb::queueWrite(query.write);
        fakeusb::queueRead(query.read);
        if (query.refusal != Refusal::None) {
            fakeusb::failClaim(claims + (query.refusal == Refusal::Write ? 1 : 2));
        }
        claims += 2;
    }

    fuzz::InlineWorker worker;
    SignalLog log(worker);
    int shown = 0;
    QObject::connect(&worker, &sendDataThread::sendIsPrintingToGui, [&shown] { ++shown; });
    worker.keepGoing = [&] { return shown < queries.size(); };
    worker.setJob(jobPath, QStringLiteral("job.gcode"), 4);
    worker.runHere();

    QStringList expected{"openDeviceSuccess:openDeviceSuccess"};
    if (uploadFirst) {
        expected << "sending:Sending"
                 << "setProgressValue:100"
                 << "sendEnd:SendEnd";
    } else {
        expected << "problem:declined";
    }
    expected << expectedLines(queries);
    const QStringList lines = log.lines();
    if (lines != expected) {
        fuzz::fail("replies shown differ from the script",
                   "shown:\n" + lines.join('\n') + "\nexpected:\n" + expected.join('\n'));
    }
    if (!fakeusb::violations().isEmpty()) {
        fuzz::fail("misuse of the library", fakeusb::violations().join('\n'));
    }
    // A wait follows every reply but an end word, and the upload's settling wait comes first.
    QVector<unsigned long> waits;
    if (uploadFirst) {
        waits << 200;
    }
    for (const QString &line : expected) {
        if (line.startsWith(QLatin1String("sendIsPrintingToGui:")) &&
            !isEndWord(line.section(':', 1))) {
            waits << 2000;
        }
    }
    if (worker.pauses != waits) {
        fuzz::fail("unexpected waits", lines.join('\n'));
    }
    return 0;
}
