// SPDX-License-Identifier: GPL-3.0-or-later
#include "countingJob.h"
#include "jobFiles.h"
#include "link/printThumbnail.h"

#include <QCryptographicHash>
#include <QFile>
#include <QtTest>

namespace {

// Reads a file under data/thumbnail/ found by QFINDTESTDATA; if it cannot be opened, qFatal ends
// the run, so no row is left comparing against empty bytes.
QByteArray fixture(const QString &name) {
    QFile file(QFINDTESTDATA(QStringLiteral("data/thumbnail/") + name));
    if (!file.open(QIODevice::ReadOnly)) {
        qFatal("cannot read the fixture %s", qPrintable(name));
    }
    return file.readAll();
}

// Returns the digest as lowercase hex, so an image read back compares against the hex literals in
// the table as short text.
QByteArray sha256(const QByteArray &bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// A block as the slicers write it: 78 base64 characters a line. length is the LEN it names.
QByteArray block(const QByteArray &tag, const QByteArray &size, const QByteArray &image,
                 qint64 length = -1) {
    // An image of 4000 bytes becomes 5336 base64 characters (1334 groups of 4), which is the LEN
    // written when length is left at -1.
    const QByteArray text = image.toBase64();
    // The begin line reads "; tag begin WxH LEN"; a length of zero or more is written as given, so
    // rows can name a LEN that does not match the text below it.
    QByteArray out = "; " + tag + " begin " + size + ' ' +
                     QByteArray::number(length < 0 ? text.size() : length) + '\n';
    // Each base64 line is "; " plus up to 78 characters; the 5336 characters above give 68 full
    // lines and one of 32.
    for (int at = 0; at < text.size(); at += 78) {
        out += "; " + text.mid(at, 78) + '\n';
    }
    return out + "; " + tag + " end\n";
}

// Comment lines of exactly size bytes.
QByteArray padding(qint64 size) {
    QByteArray out;
    // Each full line is "; " plus 77 'p' plus '\n', which is 80 bytes, and one is added while
    // another whole line still fits in size.
    while (out.size() + 80 <= size) {
        out += "; " + QByteArray(77, 'p') + '\n';
    }
    // The r bytes still missing become r-1 semicolons and a newline, so padding(1000) is 12 full
    // lines (960 bytes) plus 39 ';' and '\n'; a size of 0 gives nothing.
    return out + (size > out.size() ? QByteArray(size - out.size() - 1, ';') + '\n' : "");
}

} // namespace

// The slicer's thumbnail read from a job's head.
class tst_printThumbnail : public QObject {
    Q_OBJECT
private slots:
    void theLargestGoodThumbnailInTheHeadIsTaken_data();
    void theLargestGoodThumbnailInTheHeadIsTaken();
    void aJobThatCannotBeOpenedHasNone();
};

// Each row gives a job head and the expected size, MIME type and hash; empty expectations mean no
// thumbnail may be found.
void tst_printThumbnail::theLargestGoodThumbnailInTheHeadIsTaken_data() {
    QTest::addColumn<QByteArray>("job");
    QTest::addColumn<QByteArray>("size"); // "WxH" of the one taken; empty for none
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QByteArray>("sha256");

    const QByteArray png = fixture("cube-300.png");
    const QByteArray jpeg = fixture("cube-300.jpg");
    const QByteArray small = fixture("cube-96.jpg");
    // The MINI head is used three times: as found, with Windows line ends, and placed past the
    // window.
    const QByteArray mini = fixture("prusa-2.1-mini-head.gcode");
    // Decoded apart from the program, with Python's base64 module.
    const QByteArray mini220 = "0bb726c2f7a22332f7de669608d5ff642d997019a920b29afbed6727a35f0f19";
    // The same empty value fills all three expected columns, so the test then only checks that the
    // image is empty.
    const QByteArray none;

    QTest::newRow("PrusaSlicer 2.1, MINI: 220x124 over 16x16")
        << mini << QByteArray("220x124") << QByteArray("image/png") << mini220;
    QTest::newRow("PrusaSlicer 2.5, MK3S: one PNG")
        << fixture("prusa-2.5-mk3s-head.gcode") << QByteArray("160x120") << QByteArray("image/png")
        << QByteArray("648fabc15544997ae47d0ee9ec64e8af033d5ab91a7f2e4dbbc81d975b558084");
    QTest::newRow("PrusaSlicer 2.8: QOI alone is none")
        << fixture("prusa-2.8-qoi-head.gcode") << none << none << none;
    // Every '\n' becomes "\r\n", yet the same bytes must decode, so a '\r' at a line's end must
    // not reach the base64.
    QTest::newRow("PrusaSlicer, Windows line ends")
        << QByteArray(mini).replace("\n", "\r\n") << QByteArray("220x124")
        << QByteArray("image/png") << mini220;
    QTest::newRow("Cura's thumbnail script") << fixture("cura-head.gcode") << QByteArray("300x300")
                                             << QByteArray("image/png") << sha256(png);
    QTest::newRow("OrcaSlicer, JPEG: 300x300 over 96x96")
        << fixture("orca-jpg-head.gcode") << QByteArray("300x300") << QByteArray("image/jpeg")
        << sha256(jpeg);
    // The PNG block holds four copies of the PNG and so has more bytes, but 300x300 (90000 pixels)
    // beats 220x124 (27280), so the JPEG is chosen.
    QTest::newRow("the area decides before the bytes")
        << block("thumbnail_JPG", "300x300", jpeg) +
               block("thumbnail", "220x124", fixture("cube-300.png").repeated(4))
        << QByteArray("300x300") << QByteArray("image/jpeg") << sha256(jpeg);
    // With equal areas the row expects the JPEG, so it holds only while cube-300.jpg has more
    // bytes than cube-300.png.
    QTest::newRow("the same area: the more bytes")
        << block("thumbnail", "300x300", png) + block("thumbnail_JPG", "300x300", jpeg)
        << QByteArray("300x300") << QByteArray("image/jpeg") << sha256(jpeg);

    // Each spoils a larger block ahead of a good small one, which is then taken.
    const QByteArray good = block("thumbnail_JPG", "96x96", small);
    const QByteArray whole = block("thumbnail", "300x300", png);
    // firstLine is the begin line with its newline, and body is every line after it, so rows can
    // rewrite the begin line alone.
    const QByteArray firstLine = whole.left(whole.indexOf('\n') + 1);
    const QByteArray body = whole.mid(firstLine.size());
    // middle is 10 bytes past the first newline at or after the block's midpoint, which is the 8th
    // base64 character of a full line; middle-10 is that newline.
    const int middle = whole.indexOf('\n', whole.size() / 2) + 10;
    // Each entry is a 300x300 block that must be rejected: a LEN that does not match exactly, a
    // LEN above largestThumbnailBlock, a malformed begin line, bad text inside, a wrong or missing
    // end line, or bytes that do not fit the tag.
    const QList<QPair<const char *, QByteArray>> spoiled = {
        {"LEN one short", block("thumbnail", "300x300", png, png.toBase64().size() - 1)},
        {"LEN one more", block("thumbnail", "300x300", png, png.toBase64().size() + 1)},
        {"over 1 MiB", block("thumbnail", "300x300", png, largestThumbnailBlock + 1)},
        {"no LEN", "; thumbnail begin 300x300\n" + body},
        {"no size", "; thumbnail begin " + QByteArray::number(png.toBase64().size()) + '\n' + body},
        {"size with a space", QByteArray(firstLine).replace("300x300", "300 300") + body},
        {"a zero width", QByteArray(firstLine).replace("300x300", "0x300") + body},
        {"LEN with a sign", QByteArray(firstLine).replace(" 30", " +30") + body},
        {"a character outside base64", QByteArray(whole).replace(middle, 1, "*")},
        {"padding inside the base64", QByteArray(whole).replace(middle, 1, "=")},
        {"a line without its \"; \"", QByteArray(whole).replace(middle - 10, 2, "")},
        {"a line of G-code inside", QByteArray(whole).insert(middle - 10, "G28\n")},
        {"the other kind's end line",
         QByteArray(whole).replace("; thumbnail end", "; thumbnail_JPG end")},
        {"no end line", QByteArray(whole).replace("; thumbnail end\n", "")},
        {"GIF, not PNG", block("thumbnail", "300x300", "GIF89a" + png.mid(6))},
        {"QOI under the PNG tag", block("thumbnail", "300x300", "qoif" + png.mid(4))},
    };
    // Every spoiled block comes ahead of the good 96x96 block, so the scan must skip it and go on
    // rather than stop or take it.
    for (const auto &[name, broken] : spoiled) {
        QTest::newRow(name) << broken + good << QByteArray("96x96") << QByteArray("image/jpeg")
                            << sha256(small);
    }
    // The unterminated block runs into the padding the test appends, so it never ends and the
    // earlier small block is kept.
    QTest::newRow("no end line before the end of the job")
        << good + QByteArray(whole).replace("; thumbnail end\n", "") << QByteArray("96x96")
        << QByteArray("image/jpeg") << sha256(small);

    // At the edge of the head that is read.
    const qint64 window = printThumbnailWindow;
    // The padding makes good, padding and whole add up to exactly printThumbnailWindow bytes, so
    // the final '\n' of whole's end line is the window's last byte.
    QTest::newRow("ending on the last byte of the head")
        << good + padding(window - good.size() - whole.size()) + whole + padding(1000)
        << QByteArray("300x300") << QByteArray("image/png") << sha256(png);
    // One byte more padding pushes that '\n' out of the window, and the incomplete end line makes
    // the 300x300 block unusable.
    QTest::newRow("its end line cut by the head's edge")
        << good + padding(window - good.size() - whole.size() + 1) + whole + padding(1000)
        << QByteArray("96x96") << QByteArray("image/jpeg") << sha256(small);
    // Only about the first half of the 300x300 block lies inside the window.
    QTest::newRow("ending past the head")
        << good + padding(window - good.size() - whole.size() / 2) + whole << QByteArray("96x96")
        << QByteArray("image/jpeg") << sha256(small);
    // The MINI head's PNG lies past a full window of padding, so only the QOI blocks are inside,
    // and those yield nothing.
    QTest::newRow("PrusaSlicer 2.8 with its PNG past the QOI blocks and the head")
        << fixture("prusa-2.8-qoi-head.gcode") + padding(window) + mini << none << none << none;
}

// Each row is written to a temporary file followed by 600 KiB of padding, then read twice: once by
// path and once through an already-open device.
void tst_printThumbnail::theLargestGoodThumbnailInTheHeadIsTaken() {
    QFETCH(QByteArray, job);
    QFETCH(QByteArray, size);
    QFETCH(QByteArray, type);
    QFETCH(QByteArray, sha256);

    JobFiles files;
    // Hundreds of KiB of G-code follow the head in every job; none of it is read.
    const QString path = files.write(QStringLiteral("job.gcode"), job + padding(600 * 1024));
    const printThumbnail found = readPrintThumbnail(path);
    if (size.isEmpty()) {
        QVERIFY(found.image.isEmpty());
    } else {
        // Rebuilds "WxH" from the parsed width and height, so both numbers must come from the
        // begin line of the block that was taken.
        QCOMPARE(QByteArray::number(found.width) + 'x' + QByteArray::number(found.height), size);
        // thumbnailType names the MIME type from the image bytes, so this also checks that the
        // decoded bytes start like the expected format.
        QCOMPARE(thumbnailType(found.image), type);
        QCOMPARE(::sha256(found.image), sha256);
    }

    // A caller that has the job open already, somewhere in it.
    CountingJob counted(path);
    QVERIFY(counted.open(QIODevice::ReadOnly));
    // The device starts at position 5 rather than 0, so the read must not assume a fresh device.
    QVERIFY(counted.seek(5));
    // The read through the device must give the same bytes as the read by path, leave the position
    // at 5, and keep counted.taken within printThumbnailWindow.
    QCOMPARE(readPrintThumbnail(counted).image, found.image);
    QCOMPARE(counted.pos(), qint64(5));
    QVERIFY2(counted.taken <= printThumbnailWindow, qPrintable(QString::number(counted.taken)));
}

// A path that does not exist and a directory ("." in the job folder) both give an empty image
// rather than an error.
void tst_printThumbnail::aJobThatCannotBeOpenedHasNone() {
    JobFiles files;
    QVERIFY(readPrintThumbnail(files.path(QStringLiteral("missing.gcode"))).image.isEmpty());
    QVERIFY(readPrintThumbnail(files.path(QStringLiteral("."))).image.isEmpty());
}

QTEST_GUILESS_MAIN(tst_printThumbnail)
#include "tst_printThumbnail.moc"
