// SPDX-License-Identifier: GPL-3.0-or-later
// The one wire format read by hand in the program: libwebsockets' own form parser writes past
// its buffer on crafted bodies and scans byte by byte. This one stays small, bounded and fuzzed
// (fuzz/fuzz_multipartReader.cpp).
#include "serve/form/multipartReader.h"

#include <QList>
#include <QPair>

#include <algorithm>
#include <cstring>

namespace {

using parameterList = QList<QPair<QByteArray, QByteArray>>;

bool isSpace(char c) {
    return c == ' ' || c == '\t';
}

// RFC 7230's tchar.
bool isTokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// RFC 7230's qdtext and the characters a quoted-pair may escape, less the quote and backslash.
bool isQuotedChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '\t' || (u >= 0x20 && u != 0x7f);
}

// RFC 2046's bchars; the last one may not be a space.
bool isBoundary(const QByteArray &boundary) {
    if (boundary.isEmpty() || boundary.size() > multipartReader::longestBoundary ||
        boundary.endsWith(' ')) {
        return false;
    }
    for (const char c : boundary) {
        const bool alphanumeric =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alphanumeric && (c == '\0' || std::strchr("'()+_,-./:=? ", c) == nullptr)) {
            return false;
        }
    }
    return true;
}

class cursor {
public:
    explicit cursor(const QByteArray &text) : text(text) {}
    bool atEnd() const { return at == text.size(); }
    bool take(char c) {
        if (atEnd() || text[at] != c) {
            return false;
        }
        ++at;
        return true;
    }
    void skipSpace() {
        while (!atEnd() && isSpace(text[at])) {
            ++at;
        }
    }
    QByteArray token() {
        const int from = at;
        while (!atEnd() && isTokenChar(text[at])) {
            ++at;
        }
        return text.mid(from, at - from);
    }
    // After the opening quote: up to the closing one, escapes undone. False when unterminated.
    bool quoted(QByteArray &value) {
        while (!atEnd()) {
            char c = text[at++];
            if (c == '"') {
                return true;
            }
            if (c == '\\') {
                if (atEnd()) {
                    return false;
                }
                c = text[at++];
            }
            if (!isQuotedChar(c)) {
                return false;
            }
            value += c;
        }
        return false;
    }

private:
    const QByteArray &text;
    int at = 0;
};

// A header value such as `form-data; name="file"`: its type, lower-cased, and its parameters,
// names lower-cased and quoted strings unescaped, as RFC 7231 writes them (token or
// token/token, then `; name=value` with a token or quoted-string). False when the value breaks
// that syntax or names a parameter twice.
bool splitParameters(const QByteArray &value, QByteArray &type, parameterList &parameters) {
    cursor in(value);
    in.skipSpace();
    type = in.token();
    if (type.isEmpty()) {
        return false;
    }
    if (in.take('/')) {
        const QByteArray subtype = in.token();
        if (subtype.isEmpty()) {
            return false;
        }
        type += '/' + subtype;
    }
    type = type.toLower();
    for (;;) {
        in.skipSpace();
        if (in.atEnd()) {
            return true;
        }
        if (!in.take(';')) {
            return false;
        }
        in.skipSpace();
        const QByteArray name = in.token().toLower();
        in.skipSpace();
        if (name.isEmpty() || !in.take('=')) {
            return false;
        }
        in.skipSpace();
        QByteArray text;
        if (in.take('"')) {
            if (!in.quoted(text)) {
                return false;
            }
        } else if ((text = in.token()).isEmpty()) {
            return false;
        }
        for (const auto &known : parameters) {
            if (known.first == name) {
                return false;
            }
        }
        parameters.append({name, text});
    }
}

const QByteArray *parameter(const parameterList &parameters, const char *name) {
    for (const auto &known : parameters) {
        if (known.first == name) {
            return &known.second;
        }
    }
    return nullptr;
}

} // namespace

multipartReader::multipartReader(const QByteArray &contentType, sink &out) : out(out) {
    QByteArray type;
    parameterList parameters;
    const QByteArray *boundary = nullptr;
    if (!splitParameters(contentType, type, parameters) || type != "multipart/form-data" ||
        !(boundary = parameter(parameters, "boundary"))) {
        fail(problem::notAForm);
        return;
    }
    if (!isBoundary(*boundary)) {
        fail(problem::badBoundary);
        return;
    }
    delimiter = "\r\n--" + *boundary;
    // The body opens on the delimiter without its line break: read as if one came first.
    tail[0] = '\r';
    tail[1] = '\n';
    tailLength = 2;
}

void multipartReader::feed(const char *data, size_t length) {
    while (length > 0 && found == problem::none && now != state::done) {
        const size_t used =
            now == state::headers ? scanHeaders(data, length) : scanData(data, length);
        data += used;
        length -= used;
    }
}

void multipartReader::finish() {
    if (found != problem::none || now == state::done) {
        return;
    }
    // Nothing more can complete a delimiter: the tail held back is data.
    if (now == state::data) {
        emitData(tail, tailLength);
        tailLength = 0;
    }
    fail(problem::unfinished);
}

QString multipartReader::reason() const {
    switch (found) {
    case problem::none:
        break;
    case problem::notAForm:
        return QStringLiteral("the body is not a multipart form");
    case problem::badBoundary:
        return QStringLiteral("the form's boundary is not 1 to 70 of the characters RFC 2046 "
                              "allows");
    case problem::malformed:
        return QStringLiteral("the multipart body is malformed");
    case problem::unnamedPart:
        return QStringLiteral("a part of the form has no Content-Disposition: form-data with a "
                              "name");
    case problem::headersTooLong:
        return QStringLiteral("a part of the form has headers longer than 8 KiB");
    case problem::tooManyParts:
        return QStringLiteral("the form has more than 16 parts");
    case problem::fieldTooLong:
        return QStringLiteral("the form field \"%1\" is longer than 1 KiB")
            .arg(QString::fromUtf8(fieldName.left(64)));
    case problem::secondFile:
        return QStringLiteral("more than one file part");
    case problem::unfinished:
        return inFile ? QStringLiteral("the file part ended early")
                      : QStringLiteral("the form ends before its closing boundary");
    }
    return QString();
}

// Finds the first delimiter in the tail and the chunk together, handing on the data before it
// (a piece of the tail, then pointers into the chunk) and holding back an end that may begin
// one. Returns the bytes of the chunk used.
size_t multipartReader::scanData(const char *data, size_t length) {
    const size_t size = size_t(delimiter.size());
    const char *const wanted = delimiter.constData();
    // The longest end of the text that is a start of the delimiter, shorter than it.
    const auto heldBack = [&](const char *text, size_t textLength) {
        for (size_t k = std::min(textLength, size - 1); k > 0; --k) {
            if (std::memcmp(text + textLength - k, wanted, k) == 0) {
                return k;
            }
        }
        return size_t(0);
    };
    if (tailLength > 0) {
        // A delimiter that begins in the tail ends in the chunk's first size - 1 bytes.
        const size_t held = tailLength;
        const size_t take = std::min(length, size - 1);
        char window[2 * sizeof tail];
        std::memcpy(window, tail, held);
        std::memcpy(window + held, data, take);
        const size_t windowLength = held + take;
        const char *match = static_cast<const char *>(memmem(window, windowLength, wanted, size));
        const size_t at = match ? size_t(match - window) : windowLength;
        // One that begins in the chunk is found in the chunk below: a chunk shorter than the
        // delimiter holds none.
        if (match && at < held) {
            emitData(tail, at);
            tailLength = 0;
            delimiterFound();
            return at + size - held;
        }
        if (take == length) {
            // The whole chunk is in the window: the end of both is held back.
            const size_t keep = heldBack(window, windowLength);
            emitRange(window, 0, windowLength - keep, data);
            std::memcpy(tail, window + windowLength - keep, keep);
            tailLength = keep;
            return length;
        }
        emitData(tail, held);
        tailLength = 0;
    }
    const char *match = static_cast<const char *>(memmem(data, length, wanted, size));
    if (match) {
        const size_t at = size_t(match - data);
        emitData(data, at);
        delimiterFound();
        return at + size;
    }
    const size_t keep = heldBack(data, length);
    emitData(data, length - keep);
    std::memcpy(tail, data + length - keep, keep);
    tailLength = keep;
    return length;
}

// The bytes after a delimiter up to the blank line that ends the part's headers, or the "--"
// that closes the form. Returns the bytes of the chunk used.
size_t multipartReader::scanHeaders(const char *data, size_t length) {
    const int before = headerBlock.size();
    const size_t take = std::min(length, size_t(longestPartHeaders - before));
    headerBlock.append(data, int(take));
    if (headerBlock.startsWith("--")) {
        // What follows the closing delimiter is no part of the form.
        now = state::done;
        return length;
    }
    const int end = headerBlock.indexOf("\r\n\r\n", std::max(0, before - 3));
    if (end < 0) {
        if (headerBlock.size() >= longestPartHeaders) {
            fail(problem::headersTooLong);
        }
        return take;
    }
    headerBlock.truncate(end);
    beginPart();
    return size_t(end + 4 - before);
}

void multipartReader::emitRange(const char *window, size_t from, size_t to, const char *chunk) {
    const size_t held = tailLength;
    if (from < held) {
        emitData(window + from, std::min(to, held) - from);
    }
    if (to > held) {
        emitData(chunk + (std::max(from, held) - held), to - std::max(from, held));
    }
}

void multipartReader::emitData(const char *data, size_t length) {
    if (length == 0 || now != state::data || found != problem::none) {
        return;
    }
    if (inFile) {
        out.fileData(data, length);
    } else if (size_t(fieldValue.size()) + length > size_t(longestField)) {
        fail(problem::fieldTooLong);
    } else {
        fieldValue.append(data, int(length));
    }
}

void multipartReader::delimiterFound() {
    if (found != problem::none) {
        return;
    }
    if (now == state::data) {
        if (inFile) {
            inFile = false;
            out.fileEnds();
        } else {
            out.field(fieldName, fieldValue);
        }
    }
    now = state::headers;
    headerBlock.clear();
}

// The headers of a part, as RFC 7578 has them: lines of "Name: value", continued on lines that
// begin with a space; only Content-Disposition matters, its name and filename.
void multipartReader::beginPart() {
    if (++parts > mostParts) {
        fail(problem::tooManyParts);
        return;
    }
    QList<QByteArray> lines;
    for (int from = 0;;) {
        const int end = headerBlock.indexOf("\r\n", from);
        lines.append(headerBlock.mid(from, end < 0 ? -1 : end - from));
        if (end < 0) {
            break;
        }
        from = end + 2;
    }
    // The rest of the delimiter's line may only be white space.
    for (const char c : lines[0]) {
        if (!isSpace(c)) {
            fail(problem::malformed);
            return;
        }
    }
    QByteArray disposition;
    int dispositions = 0;
    bool continues = false;
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        if (line.contains('\r') || line.contains('\n')) {
            fail(problem::malformed);
            return;
        }
        if (line.startsWith(' ') || line.startsWith('\t')) {
            if (i == 1) {
                fail(problem::malformed);
                return;
            }
            if (continues) {
                disposition += line;
            }
            continue;
        }
        const int colon = line.indexOf(':');
        const QByteArray name = line.left(colon);
        if (colon <= 0 || !std::all_of(name.begin(), name.end(), isTokenChar)) {
            fail(problem::malformed);
            return;
        }
        continues = name.compare("content-disposition", Qt::CaseInsensitive) == 0;
        if (continues) {
            ++dispositions;
            disposition = line.mid(colon + 1);
        }
    }
    if (dispositions > 1) {
        fail(problem::malformed);
        return;
    }
    QByteArray type;
    parameterList parameters;
    if (dispositions == 1 && !splitParameters(disposition, type, parameters)) {
        fail(problem::malformed);
        return;
    }
    const QByteArray *name = parameter(parameters, "name");
    if (type != "form-data" || !name) {
        fail(problem::unnamedPart);
        return;
    }
    const QByteArray *fileName = parameter(parameters, "filename");
    now = state::data;
    if (fileName) {
        if (fileSeen) {
            fail(problem::secondFile);
            return;
        }
        fileSeen = true;
        inFile = true;
        out.fileBegins(*name, *fileName);
    } else {
        fieldName = *name;
        fieldValue.clear();
    }
}

void multipartReader::fail(problem what) {
    if (found == problem::none) {
        found = what;
    }
}
