// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/printThumbnail.h"

#include <QFile>
#include <QIODevice>

#include <optional>

namespace {

// What a begin line says, and the end line its block needs.
struct blockStart {
    const char *end;
    int width;
    int height;
    qint64 length;
};

// Plain decimal digits from 1 to most: a sign, a point or a leading zero is no figure.
std::optional<qint64> figure(const QByteArray &digits, qint64 most) {
    if (digits.isEmpty() || digits.size() > 9 || digits.front() == '0') {
        return std::nullopt;
    }
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    const qint64 value = digits.toLongLong();
    return value <= most ? std::optional<qint64>(value) : std::nullopt;
}

// "; thumbnail begin 220x124 11680" and its JPEG twin; the QOI blocks are for printers' own
// screens and no browser shows them.
std::optional<blockStart> beginOf(const QByteArray &line) {
    static const struct {
        QByteArray begin;
        const char *end;
    } kinds[] = {{"; thumbnail begin ", "; thumbnail end"},
                 {"; thumbnail_JPG begin ", "; thumbnail_JPG end"}};
    for (const auto &kind : kinds) {
        if (!line.startsWith(kind.begin)) {
            continue;
        }
        const QList<QByteArray> fields = line.mid(kind.begin.size()).split(' ');
        const QList<QByteArray> size = fields.value(0).split('x');
        if (fields.size() != 2 || size.size() != 2) {
            return std::nullopt;
        }
        const std::optional<qint64> width = figure(size[0], 65535);
        const std::optional<qint64> height = figure(size[1], 65535);
        const std::optional<qint64> length = figure(fields[1], largestThumbnailBlock);
        if (!width || !height || !length) {
            return std::nullopt;
        }
        return blockStart{kind.end, int(*width), int(*height), *length};
    }
    return std::nullopt;
}

bool isBase64(const QByteArray &text) {
    for (const char c : text) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '+' && c != '/' && c != '=') {
            return false;
        }
    }
    return !text.isEmpty();
}

bool isLarger(const printThumbnail &a, const printThumbnail &b) {
    const qint64 areaA = qint64(a.width) * a.height;
    const qint64 areaB = qint64(b.width) * b.height;
    return areaA != areaB ? areaA > areaB : a.image.size() > b.image.size();
}

// head holds whole lines only, the last one with or without its line end.
printThumbnail largestIn(const QByteArray &head) {
    printThumbnail best;
    std::optional<blockStart> open;
    QByteArray text;
    int from = 0;
    while (from < head.size()) {
        int end = head.indexOf('\n', from);
        if (end < 0) {
            end = head.size();
        }
        QByteArray line = head.mid(from, end - from);
        from = end + 1;
        while (line.endsWith('\r') || line.endsWith(' ')) {
            line.chop(1);
        }
        if (open && line == open->end) {
            const auto decoded = QByteArray::fromBase64Encoding(
                text, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
            const printThumbnail found{open->width, open->height, decoded.decoded};
            if (text.size() == open->length && decoded && !thumbnailType(found.image).isEmpty() &&
                isLarger(found, best)) {
                best = found;
            }
            open.reset();
            continue;
        }
        // A new begin line abandons a block that never ended, and so does any line that is not
        // base64 or would take the block past its length.
        const std::optional<blockStart> begin = beginOf(line);
        if (begin) {
            open = begin;
            text.clear();
        } else if (open) {
            const QByteArray part = line.mid(2);
            if (line.startsWith("; ") && isBase64(part) &&
                text.size() + part.size() <= open->length) {
                text += part;
            } else {
                open.reset();
            }
        }
    }
    return best;
}

printThumbnail thumbnailOf(QIODevice &job) {
    const qint64 size = job.size();
    if (!job.seek(0)) {
        return {};
    }
    QByteArray head = job.read(qMin(size, printThumbnailWindow));
    if (head.size() < size) {
        // The window's edge cuts the last line: it is not read in part.
        head.truncate(head.lastIndexOf('\n') + 1);
    }
    return largestIn(head);
}

} // namespace

printThumbnail readPrintThumbnail(const QString &path) {
    QFile job(path);
    if (!job.open(QIODevice::ReadOnly)) {
        return {};
    }
    return readPrintThumbnail(job);
}

printThumbnail readPrintThumbnail(QIODevice &job) {
    if (!job.isReadable() || job.isSequential()) {
        return {};
    }
    const qint64 was = job.pos();
    const printThumbnail found = thumbnailOf(job);
    job.seek(was);
    return found;
}

QByteArray thumbnailType(const QByteArray &image) {
    if (image.startsWith("\x89PNG\r\n\x1a\n")) {
        return "image/png";
    }
    if (image.startsWith("\xff\xd8\xff")) {
        return "image/jpeg";
    }
    return {};
}
