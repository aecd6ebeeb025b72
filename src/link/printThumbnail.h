// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

class QIODevice;

// How much of a job's head is read for its thumbnails. Slicers write them right below their
// first line; a block that ends past this is none.
constexpr qint64 printThumbnailWindow = 256 * 1024;
// A block that names more base64 than this is none.
constexpr qint64 largestThumbnailBlock = 1024 * 1024;

// The picture of the print that the slicer put into the job.
struct printThumbnail {
    int width = 0;
    int height = 0;
    QByteArray image; // PNG or JPEG; empty when the job has none
};

// The largest (by width × height, then bytes) of the PNG and JPEG thumbnail blocks that
// PrusaSlicer, OrcaSlicer and Cura's thumbnail scripts write: "; thumbnail begin WxH LEN" or
// "; thumbnail_JPG begin WxH LEN", LEN base64 characters on lines prefixed "; ", then its end
// line. Only the first printThumbnailWindow bytes are read. A block that is malformed, whose
// length differs from LEN, or that is not PNG or JPEG is skipped.
printThumbnail readPrintThumbnail(const QString &path);

// The same from a random-access device open for reading; its position is left where it was.
printThumbnail readPrintThumbnail(QIODevice &job);

// "image/png" or "image/jpeg" by the image's first bytes; empty for anything else.
QByteArray thumbnailType(const QByteArray &image);
