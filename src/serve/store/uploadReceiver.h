// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "serve/form/multipartReader.h"
#include "serve/store/incomingJob.h"
#include "serve/store/jobStream.h"

#include <QByteArray>
#include <QString>

#include <memory>

class jobLibrary;

// One multipart upload as it streams in: the part "file" goes to the writer thread (file), which
// puts it into a temporary file in the library, never whole into memory; "print" and "select"
// are small fields, others are ignored. A refusal found on the way stops the writing; the server
// answers it at once. The incoming job goes with the receiver unless it was taken.
class uploadReceiver : private multipartReader::sink {
public:
    // contentType: the request's Content-Type, with the form's boundary.
    uploadReceiver(const QByteArray &contentType, std::shared_ptr<jobStream> file);
    ~uploadReceiver();
    uploadReceiver(const uploadReceiver &) = delete;
    uploadReceiver &operator=(const uploadReceiver &) = delete;

    void feed(const char *data, int length);
    // The body is complete: checks what came, and hands the file's end to the writer.
    void finish();
    // Whether the writer has written everything it was handed (or failed).
    bool settled() const { return !opened || file->settled(); }
    // The writer's queue: full, the socket is not read until it has drained.
    bool full() const { return file->full(); }
    bool drained() const { return file->drained(); }
    // Bytes on disk so far.
    qint64 stored() const { return file->written(); }
    // 0 while the upload may still be whole, else the HTTP status of the refusal; a failure of
    // the writer counts once it is known.
    int refusal();
    const QString &reason() const { return refusedReason; }
    const QString &name() const { return storedName; }
    qint64 size() const { return written; }
    bool print() const { return printAsked; }
    bool select() const { return selectAsked; }
    // Hands the whole incoming job over, for its commit.
    std::shared_ptr<incomingJob> takeJob();

private:
    void field(const QByteArray &name, const QByteArray &value) override;
    void fileBegins(const QByteArray &name, const QByteArray &fileName) override;
    void fileData(const char *data, size_t length) override;
    void fileEnds() override;
    void openTemporary(const char *fileName);
    void writeTemporary(const char *data, size_t length);
    void refuse(int status, const QString &reason);
    void dropTemporary();

    std::shared_ptr<jobStream> file;
    multipartReader form;
    bool opened = false;
    QString storedName;
    qint64 written = 0;
    bool fileSeen = false;
    bool inFile = false;
    bool printAsked = false;
    bool selectAsked = false;
    int refusedStatus = 0;
    QString refusedReason;
};
