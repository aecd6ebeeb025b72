// SPDX-License-Identifier: GPL-3.0-or-later
// The upload's form reader, fed a body in chunks against a one-shot split of the same body.
//   byte 0   bits 0-2: how many chunk sizes follow (0: the body in one chunk)
//   then     the chunk sizes, a byte each, used in turn: 1 to 255 bytes, 0 the rest at once
//   then     the Content-Type value, up to the first "\n"
//   rest     the body
// Both must find the same parts (names, file names, bytes) before the same refusal, or none.
// The file's bytes come as pointers into the chunk fed, or in pieces shorter than the
// delimiter (the tail held back).

#include "serve/form/multipartReader.h"

#include <QRegularExpression>
#include <QVector>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using problem = multipartReader::problem;

// One part as either reader reports it. The file flag separates a file part whose filename is
// empty from a plain field, and operator== compares all four members, so a difference in any one
// of them counts.
struct part {
    QByteArray name;
    QByteArray fileName;
    bool file = false;
    QByteArray data;
    bool operator==(const part &o) const {
        return name == o.name && fileName == o.fileName && file == o.file && data == o.data;
    }
};

// The refusal, or none, plus the parts accepted before it. Both the streamed and the whole split
// fill one, and the two are compared member by member.
struct outcome {
    problem found = problem::none;
    QVector<part> parts;
};

// Prints the invariant and only the refusal codes and part counts, then aborts, so libFuzzer keeps
// the input as a crash.
[[noreturn]] void fail(const char *invariant, const outcome &streamed, const outcome &whole) {
    std::fprintf(stderr,
                 "broken: %s\nstreamed: problem %d, %d parts\nwhole: problem %d, %d parts\n",
                 invariant, int(streamed.found), int(streamed.parts.size()), int(whole.found),
                 int(whole.parts.size()));
    std::abort();
}

// The same header syntax as the reader's, written as expressions over Latin-1 text.
const QString token = QStringLiteral("[!#$%&'*+\\-.^_`|~0-9A-Za-z]+");
// A quoted string: tab, space, any visible character but the quote and backslash, or a byte of
// 0x80 to 0xff. A backslash may escape any one of these, the quote included.
const QString quoted =
    QStringLiteral("\"(?:[\\t !#-\\[\\]-~\\x{80}-\\x{ff}]|\\\\[\\t -~\\x{80}-\\x{ff}])*\"");
// Anchored at both ends, with \z so that a trailing newline cannot slip through. Capture 1 is the
// type or type/subtype; capture 2 is the whole run of ;name=value parameters, with blanks allowed
// around each sign.
const QRegularExpression headerValue(
    QStringLiteral("^[ \\t]*(%1(?:/%1)?)((?:[ \\t]*;[ \\t]*%1[ \\t]*=[ \\t]*(?:%1|%2))*)[ \\t]*\\z")
        .arg(token, quoted));
// Applied only to capture 2, which headerValue has already checked, so its global matches cover
// that text back to back.
const QRegularExpression
    oneParameter(QStringLiteral(";[ \\t]*(%1)[ \\t]*=[ \\t]*(%1|%2)").arg(token, quoted));
const QRegularExpression headerLine(QStringLiteral("^(%1):(.*)\\z").arg(token),
                                    QRegularExpression::DotMatchesEverythingOption);
// Any escaped character, newline included, turns into that character.
const QRegularExpression escape(QStringLiteral("\\\\(.)"),
                                QRegularExpression::DotMatchesEverythingOption);
// One to seventy characters, where the last must not be a space: "a b" passes, "ab " does not.
const QRegularExpression
    boundaryChars(QStringLiteral("^[0-9A-Za-z'()+_,\\-./:=? ]{0,69}[0-9A-Za-z'()+_,\\-./:=?]\\z"));

// Every byte, NUL included, as the character of the same code.
QString latin1(const QByteArray &bytes) {
    // The explicit size keeps bytes after an embedded NUL instead of ending the text there.
    return QString::fromLatin1(bytes.constData(), bytes.size());
}

// Fails on bad syntax or a repeated parameter name. The type and names are lowercased, while
// values keep their case. For example, Form-Data; Name="a\"b" gives type form-data and name a"b.
// The caller must pass an empty list, since earlier entries would count as duplicates.
bool parameters(const QByteArray &value, QByteArray &type,
                QVector<QPair<QByteArray, QByteArray>> &out) {
    const QRegularExpressionMatch whole = headerValue.match(latin1(value));
    if (!whole.hasMatch()) {
        return false;
    }
    type = whole.captured(1).toLower().toLatin1();
    auto each = oneParameter.globalMatch(whole.captured(2));
    while (each.hasNext()) {
        const QRegularExpressionMatch m = each.next();
        const QByteArray name = m.captured(1).toLower().toLatin1();
        QString text = m.captured(2);
        if (text.startsWith('"')) {
            // Drops the outer quotes, then turns each backslash pair into its second character.
            text = text.mid(1, text.size() - 2).replace(escape, QStringLiteral("\\1"));
        }
        // Names are already lowercased, so NAME and name collide and the whole value is refused.
        for (const auto &known : out) {
            if (known.first == name) {
                return false;
            }
        }
        out.append({name, text.toLatin1()});
    }
    return true;
}

// Exact comparison against the lowercased names. Returns the first match as a pointer into the
// list, valid only while the list lives, or null.
const QByteArray *find(const QVector<QPair<QByteArray, QByteArray>> &list, const char *name) {
    for (const auto &p : list) {
        if (p.first == name) {
            return &p.second;
        }
    }
    return nullptr;
}

// The headers text of one part, without the blank line: its name and file name, or a problem.
problem readHeaders(const QByteArray &text, part &found) {
    // What precedes the first CRLF is the rest of the delimiter's line and may hold only spaces
    // and tabs. With no CRLF the whole text is that padding and there are no headers, so the part
    // ends as unnamedPart.
    const int firstBreak = text.indexOf("\r\n");
    const QByteArray padding = firstBreak < 0 ? text : text.left(firstBreak);
    for (const char c : padding) {
        if (c != ' ' && c != '\t') {
            return problem::malformed;
        }
    }
    QByteArray rest = firstBreak < 0 ? QByteArray() : text.mid(firstBreak + 2);
    // A continuation needs a line before it to fold into.
    if (rest.startsWith(' ') || rest.startsWith('\t')) {
        return problem::malformed;
    }
    // Removes a CRLF only when a blank follows, joining the continuation onto the previous line.
    QString unfolded =
        latin1(rest).replace(QRegularExpression(QStringLiteral("\\r\\n(?=[ \\t])")), QString());
    QByteArray disposition;
    int dispositions = 0;
    if (!unfolded.isEmpty()) {
        for (const QString &line : unfolded.split(QStringLiteral("\r\n"))) {
            // A CR or LF left after splitting on CRLF is bare, and therefore malformed.
            if (line.contains('\r') || line.contains('\n')) {
                return problem::malformed;
            }
            const QRegularExpressionMatch m = headerLine.match(line);
            if (!m.hasMatch()) {
                return problem::malformed;
            }
            // Names compare case-insensitively; other headers are checked for syntax only.
            if (m.captured(1).toLower() == QLatin1String("content-disposition")) {
                ++dispositions;
                disposition = m.captured(2).toLatin1();
            }
        }
    }
    if (dispositions > 1) {
        return problem::malformed;
    }
    QByteArray type;
    QVector<QPair<QByteArray, QByteArray>> list;
    // With no disposition at all the type stays empty, which gives unnamedPart rather than
    // malformed.
    if (dispositions == 1 && !parameters(disposition, type, list)) {
        return problem::malformed;
    }
    const QByteArray *name = find(list, "name");
    if (type != "form-data" || !name) {
        return problem::unnamedPart;
    }
    found.name = *name;
    const QByteArray *fileName = find(list, "filename");
    // A filename parameter, even an empty one, makes the part a file.
    found.file = fileName != nullptr;
    found.fileName = fileName ? *fileName : QByteArray();
    return problem::none;
}

// The whole body at once: every delimiter found in it, then each part read in turn.
outcome splitWhole(const QByteArray &contentType, const QByteArray &body) {
    outcome result;
    // Records the refusal and returns the parts found so far.
    auto stop = [&](problem what) {
        result.found = what;
        return result;
    };
    QByteArray type;
    QVector<QPair<QByteArray, QByteArray>> list;
    if (!parameters(contentType, type, list) || type != "multipart/form-data" ||
        !find(list, "boundary")) {
        return stop(problem::notAForm);
    }
    const QByteArray boundary = *find(list, "boundary");
    if (!boundaryChars.match(latin1(boundary)).hasMatch()) {
        return stop(problem::badBoundary);
    }
    // Prefixing CRLF lets a delimiter at the very start of the body be found like any other. With
    // boundary b and body --b..., the match is at 0 and the part begins at 5.
    const QByteArray delimiter = "\r\n--" + boundary;
    const QByteArray stream = "\r\n" + body;
    int at = stream.indexOf(delimiter);
    if (at < 0) {
        return stop(problem::unfinished);
    }
    at += delimiter.size();
    bool fileSeen = false;
    for (int count = 1;; ++count) {
        const QByteArray rest = stream.mid(at);
        // The close delimiter ends the form; whatever follows it is ignored.
        if (rest.startsWith("--")) {
            return result;
        }
        const int end = rest.indexOf("\r\n\r\n");
        // Tells headersTooLong from unfinished by how much text remains, not by whether the blank
        // line was found.
        if (end < 0 || end + 4 > multipartReader::longestPartHeaders) {
            return stop(rest.size() >= multipartReader::longestPartHeaders ? problem::headersTooLong
                                                                           : problem::unfinished);
        }
        // The part count is refused only once an extra part's headers are complete.
        if (count > multipartReader::mostParts) {
            return stop(problem::tooManyParts);
        }
        part next;
        const problem headers = readHeaders(rest.left(end), next);
        if (headers != problem::none) {
            return stop(headers);
        }
        if (next.file && fileSeen) {
            return stop(problem::secondFile);
        }
        fileSeen = fileSeen || next.file;
        const int dataStart = at + end + 4;
        const int nextDelimiter = stream.indexOf(delimiter, dataStart);
        next.data = stream.mid(dataStart, nextDelimiter < 0 ? -1 : nextDelimiter - dataStart);
        // Checked before the missing delimiter, so an unterminated oversized field reports
        // fieldTooLong.
        if (!next.file && next.data.size() > multipartReader::longestField) {
            return stop(problem::fieldTooLong);
        }
        if (nextDelimiter < 0) {
            return stop(problem::unfinished);
        }
        result.parts.append(next);
        at = nextDelimiter + delimiter.size();
    }
}

class recorder : public multipartReader::sink {
public:
    outcome got;
    part open;
    bool inFile = false;
    // The buffer being fed, set before each feed and cleared before finish, so data handed over
    // during finish lies outside every chunk.
    const char *chunk = nullptr;
    size_t chunkLength = 0;
    // The delimiter's length. A piece outside the chunk must be shorter: with boundary xyz it is
    // 7, so held-back pieces may be at most 6 bytes.
    size_t shortest = 0;
    const multipartReader *reader = nullptr;
    // Set at each broken rule, so it names the last one, and it is checked only after finish.
    const char *broken = nullptr;

    void field(const QByteArray &name, const QByteArray &value) override {
        check(!inFile);
        got.parts.append({name, QByteArray(), false, value});
    }
    void fileBegins(const QByteArray &name, const QByteArray &fileName) override {
        check(!inFile);
        inFile = true;
        open = {name, fileName, true, QByteArray()};
    }
    void fileData(const char *data, size_t length) override {
        check(inFile && length > 0);
        // Data that points outside the current chunk was copied, which is allowed only for the
        // held-back tail.
        if (!(data >= chunk && data + length <= chunk + chunkLength) && length >= shortest) {
            broken = "file data copied beyond the tail";
        }
        open.data.append(data, int(length));
    }
    void fileEnds() override {
        check(inFile);
        inFile = false;
        got.parts.append(open);
    }

private:
    void check(bool ok) {
        // Any call once failure() reports a refusal also counts as broken.
        if (!ok || reader->failure() != problem::none) {
            broken = "the sink called out of order or after a refusal";
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray input =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    // Up to seven size bytes; a short input yields fewer.
    const int sizeCount = input.isEmpty() ? 0 : input[0] & 7;
    const QByteArray sizes = input.mid(1, sizeCount);
    // Kept within the input so that a short input cannot start past its end.
    const int typeStart = std::min(int(size), 1 + sizeCount);
    int typeEnd = input.indexOf('\n', typeStart);
    typeEnd = typeEnd < 0 ? int(size) : typeEnd;
    const QByteArray contentType = input.mid(typeStart, typeEnd - typeStart);
    // When no newline ends the type, this starts past the end and the body is empty.
    const QByteArray body = input.mid(typeEnd + 1);

    recorder sink;
    multipartReader reader(contentType, sink);
    sink.reader = &reader;
    // The boundary's length is unknown here when the Content-Type is odd: the whole split
    // says it, and is 0 then.
    const outcome whole = splitWhole(contentType, body);
    {
        QByteArray type;
        QVector<QPair<QByteArray, QByteArray>> list;
        // Without a boundary, shortest stays 0 and any piece outside the chunk counts as copied.
        if (parameters(contentType, type, list) && find(list, "boundary")) {
            sink.shortest = size_t(find(list, "boundary")->size()) + 4;
        }
    }
    int next = 0;
    for (int from = 0; from < body.size();) {
        // Sizes are used in turn and repeat. With sizes 3 and 0 and a 10-byte body, the chunks are
        // 3 and 7 bytes.
        const int wanted = sizes.isEmpty() ? 0 : quint8(sizes[next++ % sizes.size()]);
        const int length = wanted == 0 ? body.size() - from : std::min(wanted, body.size() - from);
        // A copy of its own, so that ASan sees any read past the chunk.
        char *chunk = static_cast<char *>(std::malloc(size_t(length)));
        std::memcpy(chunk, body.constData() + from, size_t(length));
        sink.chunk = chunk;
        sink.chunkLength = size_t(length);
        reader.feed(chunk, size_t(length));
        std::free(chunk);
        from += length;
    }
    sink.chunk = nullptr;
    sink.chunkLength = 0;
    reader.finish();
    // The refusal after finish is the streamed result.
    sink.got.found = reader.failure();
    if (sink.broken) {
        fail(sink.broken, sink.got, whole);
    }
    if (sink.got.found != whole.found) {
        fail("a different refusal", sink.got, whole);
    }
    if (!(sink.got.parts == whole.parts)) {
        fail("different parts", sink.got, whole);
    }
    // A reason text must exist exactly when the whole split refused.
    if (reader.reason().isEmpty() != (whole.found == problem::none)) {
        fail("a refusal without its reason", sink.got, whole);
    }
    return 0;
}
