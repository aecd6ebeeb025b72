// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the fuzz targets share: a quiet Qt, a fresh fake printer per input, a reader over the
// input bytes and the worker run on the calling thread with its waits answered at once.

#include "link/sendDataThread.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace fuzz {

// Drops Qt's messages: writing the worker's debug lines would cost more than the run itself.
void silenceQt();

// The USB layer's tables emptied and the fake reset, with one printer on one bus.
void freshPrinter();

// Reports a broken invariant and aborts, so that libFuzzer keeps the input.
[[noreturn]] void fail(const char *invariant, const QString &detail);

// Reads the input front to back; past its end every value reads as zero.
class Input {
public:
    Input(const uint8_t *data, size_t size);
    bool atEnd() const { return position == size; }
    quint8 byte();
    // Four bytes, little-endian.
    qint32 int32();
    // Up to count bytes.
    QByteArray bytes(int count);
    QByteArray rest();

private:
    const uint8_t *data;
    size_t size;
    size_t position = 0;
};

// The worker, run on the calling thread so that its signals arrive directly. A thread that was
// never started ignores requestStop, so a wait ends the run only when keepGoing says so.
class InlineWorker : public sendDataThread {
public:
    void runHere() { run(); }

    std::function<bool()> keepGoing;
    // The length of every wait asked for, in order.
    QVector<unsigned long> pauses;

protected:
    bool pause(unsigned long ms) override;
};

} // namespace fuzz
