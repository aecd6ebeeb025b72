// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>

// A multipart/form-data body (RFC 7578 over RFC 2046) read as it streams in, in chunks of any
// size. The file part's bytes go to the sink as pointers into the chunk being fed; only the
// tail that might begin a delimiter is held back, at most the delimiter's length less one byte.
// Small fields are kept whole and handed over at their end. Everything is bounded: the part
// headers, the number of parts, a field's size, one file part. The first problem stops the
// reading for good.
class multipartReader {
public:
    static constexpr int longestBoundary = 70;
    static constexpr int longestPartHeaders = 8 * 1024;
    static constexpr int mostParts = 16;
    static constexpr int longestField = 1024;

    enum class problem {
        none,
        notAForm,       // the Content-Type is not multipart/form-data with a boundary
        badBoundary,    // over 70 characters, or characters a boundary may not have
        malformed,      // the text after a delimiter or a part's headers break the syntax
        unnamedPart,    // a part without Content-Disposition: form-data and a name
        headersTooLong, // a part's headers over longestPartHeaders
        tooManyParts,   // more than mostParts
        fieldTooLong,   // a part without a file name over longestField
        secondFile,     // a second part with a file name
        unfinished,     // the body ends before the closing delimiter
    };

    // What the reader finds, in the body's order. A part with a filename parameter is a file;
    // its data arrive in any number of pieces, valid only during the call.
    class sink {
    public:
        virtual ~sink() = default;
        virtual void field(const QByteArray &name, const QByteArray &value) = 0;
        virtual void fileBegins(const QByteArray &name, const QByteArray &fileName) = 0;
        virtual void fileData(const char *data, size_t length) = 0;
        virtual void fileEnds() = 0;
    };

    // contentType: the request's Content-Type value, whose boundary parameter frames the body.
    multipartReader(const QByteArray &contentType, sink &out);

    void feed(const char *data, size_t length);
    // The body is complete: a form still open is unfinished.
    void finish();

    problem failure() const { return found; }
    // The failure in a sentence for the client.
    QString reason() const;

private:
    enum class state { preamble, headers, data, done };

    size_t scanData(const char *data, size_t length);
    size_t scanHeaders(const char *data, size_t length);
    void emitRange(const char *window, size_t from, size_t to, const char *chunk);
    void emitData(const char *data, size_t length);
    void delimiterFound();
    void beginPart();
    void fail(problem what);

    sink &out;
    // "\r\n--" and the boundary.
    QByteArray delimiter;
    state now = state::preamble;
    problem found = problem::none;
    // Bytes at the end of what came so far that may begin a delimiter.
    char tail[longestBoundary + 4];
    size_t tailLength = 0;
    QByteArray headerBlock;
    int parts = 0;
    bool fileSeen = false;
    bool inFile = false;
    QByteArray fieldName;
    QByteArray fieldValue;
};
