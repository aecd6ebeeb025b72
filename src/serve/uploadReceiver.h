// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "serve/incomingJob.h"
#include "serve/multipartReader.h"

#include <QByteArray>
#include <QString>

#include <memory>

class jobLibrary;

// One multipart upload as it streams in: the part "file" goes straight into a temporary file in
// the library, never whole into memory; "print" and "select" are small fields, others are ignored.
// A refusal found on the way stops the writing and is answered once the body is in. The incoming
// job goes with the receiver unless it was taken.
class uploadReceiver : private multipartReader::sink {
public:
    // contentType: the request's Content-Type, with the form's boundary.
    uploadReceiver(const QByteArray &contentType, const jobLibrary &library);
    ~uploadReceiver();
    uploadReceiver(const uploadReceiver &) = delete;
    uploadReceiver &operator=(const uploadReceiver &) = delete;

    void feed(const char *data, int length);
    // The body is complete: checks what came.
    void finish();

    // After finish: 0 when the upload is whole, else the HTTP status of the refusal.
    int refusal() const { return refusedStatus; }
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

    const jobLibrary &library;
    multipartReader form;
    incomingJob incoming;
    QString storedName;
    qint64 written = 0;
    bool fileSeen = false;
    bool inFile = false;
    bool printAsked = false;
    bool selectAsked = false;
    int refusedStatus = 0;
    QString refusedReason;
};
