// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/uploadReceiver.h"

#include "serve/httpServer.h"
#include "serve/jobLibrary.h"

#include <libwebsockets.h>

#include <cerrno>

namespace {

const char *const fields[] = {"print", "select", "path"};
// The enum's values index fields in the same order for lws_spa_get_string, and fieldCount is the
// number of names.
enum { printField, selectField, pathField, fieldCount };

// true, yes, y or 1 in any case, as the slicers send them.
bool isYes(const char *value) {
    const QByteArray text = QByteArray(value ? value : "").trimmed().toLower();
    return text == "true" || text == "yes" || text == "y" || text == "1";
}

} // namespace

uploadReceiver::uploadReceiver(lws *connection, const jobLibrary &library) : library(library) {
    lws_spa_create_info_t info{};
    info.param_names = fields;
    info.count_params = fieldCount;
    // max_storage bounds the bytes kept for the small named fields; file data goes to opt_cb
    // instead.
    info.max_storage = 4096;
    // A lambda without captures converts to the plain function pointer the library wants, and
    // opt_data carries this back as self.
    info.opt_cb = [](void *self, const char *field, const char *fileName, char *data, int length,
                     lws_spa_fileupload_states state) {
        return onFile(self, field, fileName, data, length, int(state));
    };
    info.opt_data = this;
    form = lws_spa_create_via_info(connection, &info);
    // Without a parser, feed and finish do nothing and the upload stays refused.
    if (!form) {
        refuse(400, QStringLiteral("the body is not a multipart form"));
    }
}

uploadReceiver::~uploadReceiver() {
    if (form) {
        lws_spa_destroy(form);
    }
}

void uploadReceiver::feed(const char *data, int length) {
    if (form && lws_spa_process(form, data, length) < 0 && refusedStatus == 0) {
        refuse(400, QStringLiteral("the multipart body is malformed"));
    }
}

void uploadReceiver::finish() {
    if (!form) {
        return;
    }
    lws_spa_finalize(form);
    // print and select are read after finalize, even when the upload was refused.
    printAsked = isYes(lws_spa_get_string(form, printField));
    selectAsked = isYes(lws_spa_get_string(form, selectField));
    if (refusedStatus != 0) {
        return;
    }
    if (!fileSeen) {
        refuse(400, QStringLiteral("No file included"));
    } else if (fileOpen) {
        refuse(400, QStringLiteral("the file part ended early"));
    } else if (written == 0) {
        refuse(400, QStringLiteral("The file %1 is empty: slice the model again").arg(storedName));
    }
}

std::shared_ptr<incomingJob> uploadReceiver::takeJob() {
    return std::make_shared<incomingJob>(std::move(incoming));
}

int uploadReceiver::onFile(void *self, const char *field, const char *fileName, char *data,
                           int length, int state) {
    return static_cast<uploadReceiver *>(self)->fileEvent(field, fileName, data, length, state);
}

int uploadReceiver::fileEvent(const char *field, const char *fileName, char *data, int length,
                              int state) {
    // Parts other than file are left to the parser's own field storage. After a refusal, the rest
    // of the body is only parsed.
    if (qstrcmp(field, "file") != 0 || refusedStatus != 0) {
        return 0;
    }
    switch (state) {
    case LWS_UFS_OPEN: {
        // A second file part is refused rather than mixed into the first.
        if (fileSeen) {
            refuse(400, QStringLiteral("more than one file part"));
            return 0;
        }
        fileSeen = true;
        const jobLibrary::nameCheck check =
            jobLibrary::storedName(QString::fromUtf8(fileName ? fileName : ""), storedName);
        if (check == jobLibrary::nameCheck::empty) {
            refuse(400, QStringLiteral("the file part has no usable file name"));
            return 0;
        }
        if (check == jobLibrary::nameCheck::notAJob) {
            refuse(415, QStringLiteral("Could not upload the file \"%1\", invalid type: a job "
                                       "ends in .gcode, .gco or .g")
                            .arg(storedName));
            return 0;
        }
        // The file is made only after the name has passed the checks.
        incoming = library.receive();
        fileOpen = incoming.isOpen();
        if (!fileOpen) {
            refuse(500, QStringLiteral("cannot make a file in the jobs folder"));
        }
        return 0;
    }
    case LWS_UFS_CONTENT:
    case LWS_UFS_FINAL_CONTENT:
        // The size test comes before the open test and counts this chunk, so a chunk that would
        // pass httpServer::largestJob is refused whole.
        if (written + length > httpServer::largestJob) {
            refuse(413, QStringLiteral("The file is 4 GiB or larger, more than the printer can "
                                       "take"));
            return 0;
        }
        if (!fileOpen) {
            return 0;
        }
        // errno is read right after the failed write, before refuse() runs. ENOSPC or EDQUOT gives
        // 507, and anything else gives 500.
        if (!incoming.write(data, length)) {
            refuse(errno == ENOSPC || errno == EDQUOT ? 507 : 500,
                   errno == ENOSPC || errno == EDQUOT
                       ? QStringLiteral("Insufficient storage: the jobs folder is full")
                       : QStringLiteral("cannot write to the jobs folder"));
            return 0;
        }
        written += length;
        // Kept open for the commit, which puts it on disk.
        fileOpen = state != LWS_UFS_FINAL_CONTENT;
        // Returning 0 always lets the parser go on; refusals are recorded in refusedStatus instead
        // of stopping it.
        return 0;
    default:
        return 0;
    }
}

void uploadReceiver::refuse(int status, const QString &reason) {
    if (refusedStatus == 0) {
        refusedStatus = status;
        refusedReason = reason;
    }
    dropTemporary();
}

void uploadReceiver::dropTemporary() {
    // This runs on every refusal, so a half-written file is discarded and any later content finds
    // fileOpen false.
    incoming.discard();
    fileOpen = false;
}
