// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "serve/incomingJob.h"

#include <QByteArray>
#include <QString>

#include <memory>

struct lws;
struct lws_spa;
class jobLibrary;

// One multipart upload as it streams in: the part "file" goes straight into an incomingJob of
// the library, never whole into memory; "print", "select" and "path" are small fields. A refusal
// found on the way stops the writing and is answered once the body is in. The incoming job goes
// with the receiver unless it was taken.
class uploadReceiver {
public:
    uploadReceiver(lws *connection, const jobLibrary &library);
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
    static int onFile(void *self, const char *field, const char *fileName, char *data, int length,
                      int state);
    int fileEvent(const char *field, const char *fileName, char *data, int length, int state);
    void refuse(int status, const QString &reason);
    void dropTemporary();

    const jobLibrary &library;
    lws_spa *form = nullptr;
    incomingJob incoming;
    bool fileOpen = false; // the file part has begun and not yet ended
    QString storedName;
    qint64 written = 0;
    bool fileSeen = false;
    bool printAsked = false;
    bool selectAsked = false;
    int refusedStatus = 0;
    QString refusedReason;
};
