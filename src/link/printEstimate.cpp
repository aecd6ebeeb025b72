// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/printEstimate.h"

#include <QByteArray>
#include <QFile>
#include <QIODevice>
#include <QList>

#include <iterator>
#include <limits>
#include <optional>

namespace {

constexpr qint64 noEstimate = -1;

// Plain decimal digits, as Cura writes its seconds: a sign, a point or a unit is no figure.
qint64 seconds(const QByteArray &digits) {
    // 18 digits always fit in a qint64.
    if (digits.isEmpty() || digits.size() > 18) {
        return noEstimate;
    }
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return noEstimate;
        }
    }
    return digits.toLongLong();
}

// "1d 2h 3m 4s", as the slicers of the Slic3r family write it: units from days down to
// seconds, each at most once and in that order, one space apart.
qint64 duration(const QByteArray &text) {
    struct unit {
        char letter;
        qint64 seconds;
    };
    static const unit units[] = {{'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};
    qint64 total = 0;
    size_t next = 0;
    for (const QByteArray &part : text.split(' ')) {
        if (part.size() < 2) {
            return noEstimate;
        }
        while (next < std::size(units) && units[next].letter != part.back()) {
            ++next;
        }
        if (next == std::size(units)) {
            return noEstimate;
        }
        const qint64 count = seconds(part.chopped(1));
        if (count < 0 ||
            count > (std::numeric_limits<qint64>::max() - total) / units[next].seconds) {
            return noEstimate;
        }
        total += count * units[next].seconds;
        ++next;
    }
    return total;
}

// What one line says: nothing when it is none of the slicers' estimate lines, else the estimate
// it names, or -1 when that does not parse.
std::optional<qint64> estimateIn(QByteArray line) {
    while (line.endsWith('\r') || line.endsWith(' ')) {
        line.chop(1);
    }
    // Cura's header. The engine run on its own writes 6666 there before it knows the time;
    // a print of 6666 s writes the same line, so the figure is read as written.
    static const QByteArray cura[] = {";TIME:", ";PRINT.TIME:"};
    for (const QByteArray &marker : cura) {
        if (line.startsWith(marker)) {
            return seconds(line.mid(marker.size()).trimmed());
        }
    }
    // PrusaSlicer, SuperSlicer and OrcaSlicer near the end; OrcaSlicer also in its header.
    static const QByteArray normalMode = "; estimated printing time (normal mode) = ";
    if (line.startsWith(normalMode)) {
        return duration(line.mid(normalMode.size()));
    }
    // OrcaSlicer's header for Bambu Lab printers: the model alone, then the whole job.
    static const QByteArray model = "; model printing time: ";
    static const QByteArray whole = "; total estimated time: ";
    if (line.startsWith(model)) {
        const int at = line.indexOf(whole);
        return at < 0 ? noEstimate : duration(line.mid(at + whole.size()));
    }
    return std::nullopt;
}

// The first estimate line among the whole lines of block. A line cut by the block's edge is
// skipped, never read in part: "= 1d 2h" of "= 1d 2h 3m 4s" would be a wrong figure.
std::optional<qint64> firstEstimate(const QByteArray &block, bool startsOnLine, bool endsOnLine) {
    int from = startsOnLine ? 0 : block.indexOf('\n') + 1;
    if (from == 0 && !startsOnLine) {
        return std::nullopt;
    }
    while (from < block.size()) {
        int end = block.indexOf('\n', from);
        if (end < 0) {
            if (!endsOnLine) {
                break;
            }
            end = block.size();
        }
        if (block.at(from) == ';') {
            if (const std::optional<qint64> estimate = estimateIn(block.mid(from, end - from))) {
                return estimate;
            }
        }
        from = end + 1;
    }
    return std::nullopt;
}

QByteArray readAt(QIODevice &job, qint64 at, qint64 length) {
    if (!job.seek(at)) {
        return {};
    }
    return job.read(length);
}

qint64 estimateOf(QIODevice &job) {
    const qint64 size = job.size();
    if (size <= 2 * printEstimateWindow) {
        const QByteArray whole = readAt(job, 0, size);
        return whole.size() == size ? firstEstimate(whole, true, true).value_or(noEstimate)
                                    : noEstimate;
    }
    const QByteArray head = readAt(job, 0, printEstimateWindow);
    if (head.size() != printEstimateWindow) {
        return noEstimate;
    }
    if (const std::optional<qint64> estimate = firstEstimate(head, true, false)) {
        return *estimate;
    }
    // One byte in front of the tail tells whether its first line is whole.
    const QByteArray tail = readAt(job, size - printEstimateWindow - 1, printEstimateWindow + 1);
    if (tail.size() != printEstimateWindow + 1) {
        return noEstimate;
    }
    return firstEstimate(tail, false, true).value_or(noEstimate);
}

} // namespace

qint64 readPrintEstimate(const QString &path) {
    QFile job(path);
    if (!job.open(QIODevice::ReadOnly)) {
        return noEstimate;
    }
    return readPrintEstimate(job);
}

qint64 readPrintEstimate(QIODevice &job) {
    // A pipe or a socket cannot be read from its end without reading all of it.
    if (!job.isReadable() || job.isSequential()) {
        return noEstimate;
    }
    const qint64 was = job.pos();
    const qint64 estimate = estimateOf(job);
    job.seek(was);
    return estimate;
}
