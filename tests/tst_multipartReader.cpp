// SPDX-License-Identifier: GPL-3.0-or-later
// Uploads fed to the receiver as the server feeds them, in chunks of many sizes; what counts is
// what lands in the jobs folder and the refusal the client would read.
#include "serve/store/diskWriter.h"
#include "serve/store/jobLibrary.h"
#include "serve/store/jobStream.h"
#include "serve/store/uploadReceiver.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <future>

namespace {

const QByteArray boundary = "------------------------d74496d66958873e";
const QByteArray contentType = "multipart/form-data; boundary=" + boundary;

// Builds one part: the delimiter line, a Content-Disposition naming the field, then a blank line,
// the value and a CRLF. The trailing CRLF belongs to the next delimiter, so parts and closing()
// can simply be concatenated. A default (null) fileName leaves out both filename and Content-Type.
// An explicit empty fileName still adds filename="".
QByteArray part(const QByteArray &name, const QByteArray &value, const QByteArray &fileName = {},
                const QByteArray &frame = boundary) {
    QByteArray text = "--" + frame + "\r\nContent-Disposition: form-data; name=\"" + name + '"';
    if (!fileName.isNull()) {
        text += "; filename=\"" + fileName + "\"\r\nContent-Type: application/octet-stream";
    }
    return text + "\r\n\r\n" + value + "\r\n";
}

// A file part whose headers, from the delimiter's line break to the blank line, are size bytes.
QByteArray longHeaders(int size, const QByteArray &gcode) {
    const QByteArray disposition =
        "Content-Disposition: form-data; name=\"file\"; filename=\"a.g\"";
    // The fixed bytes "\r\n", "X: ", "\r\n" and "\r\n\r\n" sum to 11, and the disposition is 59
    // bytes. For size 8192 the filler is therefore 8192 - 11 - 59 = 8122 'h's, and the headers
    // come to exactly 8192 bytes.
    const int filler = size - int(qstrlen("\r\nX: \r\n\r\n\r\n")) - disposition.size();
    return "--" + boundary + "\r\nX: " + QByteArray(filler, 'h') + "\r\n" + disposition +
           "\r\n\r\n" + gcode + "\r\n";
}

// Only the dashes and the CRLF: the CRLF before the closing delimiter comes from the last part's
// trailing CRLF.
QByteArray closing(const QByteArray &frame = boundary) {
    return "--" + frame + "--\r\n";
}

// Fields in `before` come first, then a file part named "file" with filename "part.gcode", then
// the closing delimiter.
QByteArray form(const QByteArray &gcode, const QByteArray &before = {},
                const QByteArray &frame = boundary) {
    return before + part("file", gcode, "part.gcode", frame) + closing(frame);
}

// Data that holds line breaks, dashes and starts of the delimiter, none of them whole.
const QByteArray crlfGcode = "G28\r\n\r\nG1 X1\r\n-\r\n--\r\n---\r\n--" + boundary.left(20) +
                             "\r\n--" + boundary.chopped(1) + "\r\n\r--" + boundary + "x--" +
                             boundary + "\n--" + boundary + "\r\n-" + boundary + "\r\n\r\n";

// Snapshot of one upload. A status of 0 means accepted, and only then are name, stored, print and
// select filled in.
struct received {
    int status = 0;
    QString reason;
    QString name;
    // Read back after committing the job to stored.gcode. It stays empty if the commit or the open
    // fails, and a non-empty `gcode` then makes the comparison fail.
    QByteArray stored;
    bool print = false;
    bool select = false;
    // What the jobs folder holds once the answer is known, hidden files included.
    QStringList left;
};

// Returns once everything posted to writer so far has run.
void drain(diskWriter &writer) {
    std::promise<void> ran;
    // The lambda holds a reference to `ran`, which lives until wait() returns after set_value has
    // run.
    writer.post([&ran] { ran.set_value(); });
    ran.get_future().wait();
}

// One upload with chunk edges after each offset in edges, then every `chunk` bytes (0: at once).
received receive(const jobLibrary &library, const QString &folder, const QByteArray &type,
                 const QByteArray &body, int chunk, const QVector<int> &edges = {}) {
    received what;
    // A fresh writer and stream for each call, so no state carries over between chunk sizes or
    // split points.
    diskWriter writer([] {});
    uploadReceiver upload(type, std::make_shared<jobStream>(writer, library));
    int at = 0;
    // Edges are absolute offsets, taken in order. Each one feeds the bytes from the previous edge
    // to it. With {5, 9}, the body goes in as [0,5), [5,9) and then the rest by `chunk`. An edge
    // equal to the previous offset feeds zero bytes.
    for (const int edge : edges) {
        upload.feed(body.constData() + at, edge - at);
        at = edge;
    }
    while (at < body.size()) {
        // Chunk 0 feeds the whole remainder at once. With 100 bytes and chunk 41, the feeds are
        // 41, 41 and 18.
        const int length = chunk > 0 ? std::min(chunk, int(body.size()) - at) : body.size() - at;
        upload.feed(body.constData() + at, length);
        at += length;
    }
    // finish() then drain(), so that work the writer was handed has run before the answer is read.
    upload.finish();
    drain(writer);
    what.status = upload.refusal();
    what.reason = upload.reason();
    // A second drain before the folder is listed, so that anything posted while the answer was
    // taken has also run.
    drain(writer);
    // Hidden files are included, so refused() also catches temporary files left behind.
    what.left = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    if (what.status == 0) {
        what.name = upload.name();
        what.print = upload.print();
        what.select = upload.select();
        const QString path = folder + QStringLiteral("/stored.gcode");
        QFile file(path);
        // The file is read only when commit() succeeds. If the commit or the open fails, `stored`
        // stays empty and the comparison against `gcode` fails.
        if (upload.takeJob()->commit(QStringLiteral("stored.gcode")) &&
            file.open(QIODevice::ReadOnly)) {
            what.stored = file.readAll();
        }
        // Removed at once because receive() runs many times per row, while init() clears the
        // folder only per row.
        QFile::remove(path);
        // A byte count that disagrees with the stored file overwrites the reason, which accepted()
        // then rejects.
        if (upload.size() != what.stored.size()) {
            what.reason = QStringLiteral("counted %1 bytes").arg(upload.size());
        }
    }
    return what;
}

// Every row is fed in each of these sizes. Tiny sizes cut inside almost every token, and 0 sends
// the whole body in one feed.
const int chunkSizes[] = {1, 2, 3, 7, 41, 42, 43, 44, 45, 100, 4096, 0};

} // namespace

class tst_multipartReader : public QObject {
    Q_OBJECT
private slots:
    void init();
    void accepted_data();
    void accepted();
    void splitAnywhere_data();
    void splitAnywhere();
    void refused_data();
    void refused();

private:
    QTemporaryDir dir;
    QString folder;
    std::unique_ptr<jobLibrary> library;
};

// Runs before every data row. The jobs folder is wiped and rebuilt, so each row starts with an
// empty folder and a prepared library.
void tst_multipartReader::init() {
    folder = dir.path() + QStringLiteral("/jobs");
    QDir(folder).removeRecursively();
    library = std::make_unique<jobLibrary>(folder);
    QString error;
    QVERIFY2(library->prepare(error), qPrintable(error));
}

void tst_multipartReader::accepted_data() {
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("gcode");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("print");
    QTest::addColumn<bool>("select");

    const QByteArray gcode = "G28\nG1 X10 Y10\n";
    // Fields before the file; "yes" for select and "true" for print both count as true.
    QTest::newRow("as curl sends it")
        << contentType << form(gcode, part("select", "yes") + part("print", "true")) << gcode
        << "part.gcode" << true << true;
    // Fields after the file still apply; " Y " with surrounding spaces and "1" are taken as true.
    QTest::newRow("fields after the file, y and 1")
        << contentType
        << part("file", gcode, "part.gcode") + part("print", "1") + part("select", " Y ") +
               closing()
        << gcode << "part.gcode" << true << true;
    // A print value of "false" gives false; an absent select field also gives false.
    QTest::newRow("print false") << contentType << form(gcode, part("print", "false")) << gcode
                                 << "part.gcode" << false << false;
    QTest::newRow("CRLF-heavy G-code")
        << contentType << form(crlfGcode) << crlfGcode << "part.gcode" << false << false;
    QTest::newRow("binary with NUL")
        << contentType << form(QByteArray("\0\r\n\0--\r\n\0", 9))
        << QByteArray("\0\r\n\0--\r\n\0", 9) << "part.gcode" << false << false;
    // Inside the quoted filename, \" becomes a quote and \a becomes plain a. The ';' and '=' stay
    // part of the name instead of starting a parameter.
    QTest::newRow("quoted-string escapes in the file name")
        << contentType
        << "--" + boundary +
               "\r\nContent-Disposition: form-data; name=\"file\"; "
               "filename=\"my \\\"best\\\" p\\art;x=1.gcode\"\r\n\r\n" +
               gcode + "\r\n" + closing()
        << gcode << "my \"best\" part;x=1.gcode" << false << false;
    // 13 punctuation characters, 56 'b's and a final "0" make 70 bytes, the longest boundary
    // accepted. It ends in a non-space, since RFC 2046 forbids a trailing space.
    const QByteArray longest = "'()+_,-./:=? " + QByteArray(56, 'b') + "0";
    QTest::newRow("boundary of 70, quoted")
        << "Multipart/Form-Data; charset=utf-8; BOUNDARY=\"" + longest + '"'
        << form(gcode, part("print", "y", {}, longest), longest) << gcode << "part.gcode" << true
        << false;
    // A preamble, spaces and a tab after the delimiter, a folded header, header and parameter
    // names in mixed case, unquoted parameter values, a line break inside the disposition, and a
    // closing delimiter with no CRLF.
    QTest::newRow("unquoted parameters, any case, folded, other headers")
        << "multipart/form-data;boundary=" + boundary
        << "preamble\r\n--" + boundary +
               " \t\r\nX-Other: a\r\n b\r\ncontent-DISPOSITION: Form-Data;\r\n\tname=file; "
               "FileName=part.gcode\r\nContent-Type: text/x.gcode\r\n\r\n" +
               gcode + "\r\n--" + boundary + "--"
        << gcode << "part.gcode" << false << false;
    // Bytes after the closing delimiter are ignored, even when they look like another part.
    QTest::newRow("epilogue after the close")
        << contentType << form(gcode) + "--" + boundary + "\r\nnot read" << gcode << "part.gcode"
        << false << false;
    // Fifteen fields plus the file make 16 parts, the most accepted; refused_data adds a sixteenth
    // field.
    QByteArray fifteen;
    for (int i = 0; i < 15; ++i) {
        fifteen += part("f" + QByteArray::number(i), "v");
    }
    QTest::newRow("16 parts") << contentType << form(gcode, fifteen) << gcode << "part.gcode"
                              << false << false;
    // "1" plus 1023 spaces is exactly 1024 bytes, still accepted; 1025 bytes is refused below.
    QTest::newRow("a field of 1 KiB")
        << contentType << form(gcode, part("print", "1" + QByteArray(1023, ' '))) << gcode
        << "part.gcode" << true << false;
    QTest::newRow("part headers of 8 KiB")
        << contentType << longHeaders(8192, gcode) + closing() << gcode << "a.g" << false << false;
}

void tst_multipartReader::accepted() {
    QFETCH(QByteArray, type);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, gcode);
    QFETCH(QString, name);
    QFETCH(bool, print);
    QFETCH(bool, select);
    // Each row is received once per chunk size, and `where` names the size in a failure message.
    for (const int chunk : chunkSizes) {
        const received got = receive(*library, folder, type, body, chunk);
        const QByteArray where = "chunks of " + QByteArray::number(chunk);
        QVERIFY2(got.status == 0, qPrintable(where + ": " + got.reason));
        QCOMPARE(got.stored, gcode);
        QCOMPARE(got.name, name);
        QCOMPARE(got.print, print);
        QCOMPARE(got.select, select);
        // An empty reason also confirms that receive() found the counted size equal to the stored
        // file.
        QVERIFY2(got.reason.isEmpty(), qPrintable(got.reason));
    }
}

// Two chunks split at every offset, then three split around each start of the delimiter in the
// data (whole or not).
void tst_multipartReader::splitAnywhere_data() {
    QTest::addColumn<QByteArray>("print");
    QTest::addColumn<QByteArray>("gcode");
    QTest::newRow("delimiters") << QByteArray("1") << QByteArray("G28\nG1 X1\n");
    QTest::newRow("false partial matches") << QByteArray("1") << crlfGcode;
    // A print field with an empty value just before the file part.
    QTest::newRow("empty field before") << QByteArray() << QByteArray("M84\r\n");
}

void tst_multipartReader::splitAnywhere() {
    QFETCH(QByteArray, print);
    QFETCH(QByteArray, gcode);
    const QByteArray body = form(gcode, part("print", print));
    // Both ends are included: edge 0 feeds an empty first chunk, and edge body.size() feeds the
    // whole body in one chunk.
    for (int edge = 0; edge <= body.size(); ++edge) {
        const received got = receive(*library, folder, contentType, body, 0, {edge});
        QVERIFY2(got.status == 0, qPrintable(QString::number(edge) + ": " + got.reason));
        QVERIFY2(got.stored == gcode, qPrintable(QString::number(edge)));
    }
    // Each delimiter starts with a CR, so a first cut at every '\r' covers every full or partial
    // delimiter start. A second cut up to boundary.size() + 6 bytes later spans the CRLF, the two
    // dashes, the boundary and the two bytes after it.
    for (int first = 0; first < body.size(); ++first) {
        if (body[first] != '\r') {
            continue;
        }
        // `second` starts at `first`, so the middle chunk can be empty. It is clamped to the
        // body's size.
        for (int second = first; second <= std::min(int(body.size()), first + boundary.size() + 6);
             ++second) {
            const received got = receive(*library, folder, contentType, body, 0, {first, second});
            QVERIFY2(
                got.status == 0 && got.stored == gcode,
                qPrintable(QStringLiteral("%1 %2: %3").arg(first).arg(second).arg(got.reason)));
        }
    }
}

void tst_multipartReader::refused_data() {
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("reason");

    const QByteArray gcode = "G28\n";
    // Bodies that overran libwebsockets' form buffer.
    QTest::newRow("print field to the block's edge, then a near delimiter")
        << contentType
        << "--" + boundary + "\r\nContent-Disposition: form-data; name=\"print\"\r\n\r\n" +
               QByteArray(4094, 'A') + "\r\n--" + boundary.chopped(1) + "Z" +
               QByteArray(3000, 'Z') + "\r\n" + part("file", gcode, "a.gcode") + closing()
        << 400 << "the form field \"print\" is longer than 1 KiB";
    QTest::newRow("path field to the block's edge, then a file")
        << contentType << form(gcode, part("path", QByteArray(4076, 'P'))) << 400
        << "the form field \"path\" is longer than 1 KiB";

    QTest::newRow("a field over 1 KiB")
        << contentType << form(gcode, part("select", QByteArray(1025, 'y'))) << 400
        << "the form field \"select\" is longer than 1 KiB";
    // 71 bytes, one more than the 70 accepted above.
    const QByteArray tooLong = QByteArray(71, 'b');
    QTest::newRow("boundary of 71")
        << "multipart/form-data; boundary=" + tooLong << form(gcode, {}, tooLong) << 400
        << "the form's boundary is not 1 to 70";
    // Only the start of the reason is compared (refused() uses startsWith), so any wording after
    // "the form's boundary" passes.
    QTest::newRow("boundary with a character RFC 2046 forbids")
        << QByteArray("multipart/form-data; boundary=\"a{b\"") << form(gcode, {}, "a{b") << 400
        << "the form's boundary";
    QTest::newRow("no boundary") << QByteArray("multipart/form-data") << form(gcode) << 400
                                 << "the body is not a multipart form";
    QTest::newRow("not a form") << "multipart/mixed; boundary=" + boundary << form(gcode) << 400
                                << "the body is not a multipart form";
    QTest::newRow("part headers over 8 KiB")
        << contentType << longHeaders(8193, gcode) + closing() << 400
        << "a part of the form has headers longer than 8 KiB";
    QByteArray sixteen;
    for (int i = 0; i < 16; ++i) {
        sixteen += part("f" + QByteArray::number(i), "v");
    }
    QTest::newRow("17 parts") << contentType << form(gcode, sixteen) << 400
                              << "the form has more than 16 parts";
    // The file data ends with its CRLF but no delimiter follows.
    QTest::newRow("no closing delimiter")
        << contentType << part("file", gcode, "a.gcode") << 400 << "the file part ended early";
    // Cut two bytes into the G-code.
    QTest::newRow("cut in the file part")
        << contentType << form(gcode).left(form(gcode).indexOf(gcode) + 2) << 400
        << "the file part ended early";
    QTest::newRow("no delimiter at all")
        << contentType << QByteArray("G28\n") << 400 << "the form ends before its closing boundary";
    // chopped(2) drops the part's final CRLF, so the body ends inside a partial delimiter. Those
    // held bytes then count as data: 1000 + 4 + 30 = 1034 bytes, over 1 KiB.
    QTest::newRow("cut in a long field that ends in a near delimiter")
        << contentType
        << part("print", QByteArray(1000, 'x') + "\r\n--" + boundary.left(30)).chopped(2) << 400
        << "the form field \"print\" is longer than 1 KiB";
    QTest::newRow("cut after a field")
        << contentType << part("print", "1") << 400 << "the form ends before its closing boundary";
    // A field with a filename counts as a second file part, even under a name other than "file".
    QTest::newRow("two file parts") << contentType << form(gcode, part("other", "x", "b.gcode"))
                                    << 400 << "more than one file part";
    // replace() hits every opening delimiter line but not the closing one, which is followed by
    // "--". Unlike the spaces and tab accepted above, other text after the boundary is refused.
    QTest::newRow("text after a delimiter")
        << contentType << form(gcode).replace(boundary + "\r\n", boundary + "x\r\n") << 400
        << "the multipart body is malformed";
    // The quote opened at name=" is closed only by the one before a.gcode. The header line then
    // ends inside a quote.
    QTest::newRow("unterminated quote")
        << contentType
        << "--" + boundary +
               "\r\nContent-Disposition: form-data; name=\"file; filename=\"a.gcode\r\n\r\n" +
               gcode + "\r\n" + closing()
        << 400 << "the multipart body is malformed";
    QTest::newRow("a part without a name")
        << contentType
        << "--" + boundary + "\r\nContent-Disposition: form-data; filename=\"a.gcode\"\r\n\r\n" +
               gcode + "\r\n" + closing()
        << 400 << "a part of the form has no Content-Disposition: form-data with a name";
    // The receiver's own refusals, behind the form.
    QTest::newRow("no file part") << contentType << part("print", "1") + closing() << 400
                                  << "No file included";
    QTest::newRow("empty file") << contentType << form({}) << 400 << "The file part.gcode is empty";
    // A file that is not a job gets status 415 instead of 400.
    QTest::newRow("not a job") << contentType << part("file", gcode, "model.stl") + closing() << 415
                               << "Could not upload the file \"model.stl\", invalid type";
    QTest::newRow("no usable name") << contentType << part("file", gcode, "dir/") + closing() << 400
                                    << "the file part has no usable file name";
}

// Each refusal must give the same status and reason at every chunk size, and leave no file, hidden
// or not, in the jobs folder.
void tst_multipartReader::refused() {
    QFETCH(QByteArray, type);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, reason);
    for (const int chunk : chunkSizes) {
        const received got = receive(*library, folder, type, body, chunk);
        const QByteArray where = "chunks of " + QByteArray::number(chunk);
        QVERIFY2(got.status == status, qPrintable(where + ": " + QByteArray::number(got.status) +
                                                  " " + got.reason.toUtf8()));
        QVERIFY2(got.reason.startsWith(reason), qPrintable(where + ": " + got.reason.toUtf8()));
        QVERIFY2(got.left.isEmpty(), qPrintable(where + ": kept " + got.left.join(' ').toUtf8()));
    }
}

QTEST_GUILESS_MAIN(tst_multipartReader)
#include "tst_multipartReader.moc"
