// SPDX-License-Identifier: GPL-3.0-or-later
// The thumbnail reader, fed any bytes as the job's file.
// A picture found is PNG or JPEG, of a size a block can name and no larger than the head read
// could hold; the device's position is left where it was.

#include "link/printThumbnail.h"

#include <QBuffer>

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void fail(const char *invariant) {
    std::fprintf(stderr, "broken: %s\n", invariant);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    QBuffer job(&bytes);
    job.open(QIODevice::ReadOnly);
    job.seek(qint64(size / 2));
    const printThumbnail found = readPrintThumbnail(job);
    if (job.pos() != qint64(size / 2)) {
        fail("the position is left where it was");
    }
    if (found.image.isEmpty()) {
        if (found.width != 0 || found.height != 0) {
            fail("no picture, no size");
        }
        return 0;
    }
    if (thumbnailType(found.image).isEmpty()) {
        fail("PNG or JPEG");
    }
    if (found.width < 1 || found.height < 1 || found.width > 65535 || found.height > 65535) {
        fail("the size a block can name");
    }
    if (found.image.size() > printThumbnailWindow * 3 / 4) {
        fail("no more than the head holds");
    }
    return 0;
}
