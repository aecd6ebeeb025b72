// SPDX-License-Identifier: GPL-3.0-or-later
#include "harness.h"

#include "fakeUsb.h"
#include "jobFiles.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

void silenceQt() {
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
}

void freshPrinter() {
    JobFiles::resetUsb();
    fakeusb::setBusses({{fakeusb::printer}});
}

void fail(const char *invariant, const QString &detail) {
    std::fprintf(stderr, "invariant broken: %s\n%s\n", invariant, qUtf8Printable(detail));
    std::fflush(stderr);
    std::abort();
}

Input::Input(const uint8_t *data, size_t size) : data(data), size(size) {}

quint8 Input::byte() {
    // Reading past the end returns 0 without moving position, so position never passes size and
    // later calls keep reading zeros.
    return atEnd() ? 0 : data[position++];
}

qint32 Input::int32() {
    quint32 value = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        // The first byte read is the lowest: bytes 01 02 03 04 give 0x04030201. On a short input
        // the missing high bytes read as zero.
        value |= quint32(byte()) << shift;
    }
    return qint32(value);
}

QByteArray Input::bytes(int count) {
    // A negative count is taken as zero, and the count is clamped to what is left: with 3 bytes
    // left, bytes(10) returns those 3 and reaches the end.
    const size_t taken = std::min(size - position, size_t(std::max(count, 0)));
    const QByteArray result(reinterpret_cast<const char *>(data + position), int(taken));
    position += taken;
    return result;
}

QByteArray Input::rest() {
    // Capped at INT32_MAX because bytes takes an int. Anything beyond the cap stays for later
    // calls.
    return bytes(int(std::min<size_t>(size - position, INT32_MAX)));
}

bool InlineWorker::pause(unsigned long ms) {
    // Records the wait without sleeping and lets keepGoing decide. keepGoing must be set before
    // runHere, because calling an empty std::function throws.
    pauses << ms;
    return keepGoing();
}

} // namespace fuzz
