// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/store/uploadReceiver.h"

#include "serve/net/httpServer.h"
#include "serve/store/jobLibrary.h"

#include <cerrno>

namespace {

// true, yes, y or 1 in any case, as the slicers send them.
bool isYes(const QByteArray &value) {
    const QByteArray text = value.trimmed().toLower();
    return text == "true" || text == "yes" || text == "y" || text == "1";
}

} // namespace

uploadReceiver::uploadReceiver(const QByteArray &contentType, std::shared_ptr<jobStream> file)
    : file(std::move(file)), form(contentType, *this) {
    // form was built with this receiver as its sink, so a Content-Type it cannot use is refused at
    // once, before any body arrives.
    if (form.failure() != multipartReader::problem::none) {
        refuse(400, form.reason());
    }
}

uploadReceiver::~uploadReceiver() {
    dropTemporary();
}

void uploadReceiver::feed(const char *data, int length) {
    // After a refusal the rest of the body is only drained.
    if (refusedStatus != 0) {
        return;
    }
    form.feed(data, size_t(length));
    if (form.failure() != multipartReader::problem::none) {
        refuse(400, form.reason());
    }
}

void uploadReceiver::finish() {
    if (refusedStatus != 0) {
        return;
    }
    // The checks run in order and the first match wins: a broken form, then no part named file,
    // then a file with no bytes. Only a whole upload is settled, because a refused one was already
    // discarded.
    form.finish();
    if (form.failure() != multipartReader::problem::none) {
        refuse(400, form.reason());
    } else if (!fileSeen) {
        refuse(400, QStringLiteral("No file included"));
    } else if (written == 0) {
        refuse(400, QStringLiteral("The file %1 is empty: slice the model again").arg(storedName));
    } else {
        file->settle();
    }
}

int uploadReceiver::refusal() {
    // The writer's failure is polled on each call, so a write error that arrives after finish
    // still becomes a refusal. An earlier refusal keeps its status.
    const int error = file->failure();
    if (refusedStatus == 0 && error != 0) {
        if (error == ENOSPC || error == EDQUOT) {
            refuse(507, QStringLiteral("Insufficient storage: the jobs folder is full"));
        } else {
            // If the file was opened, nothing was handed over and nothing is on disk, the file
            // could not be made. This is tested before refuse(), because refuse() clears opened.
            refuse(500, opened && written == 0 && file->written() == 0
                            ? QStringLiteral("cannot make a file in the jobs folder")
                            : QStringLiteral("cannot write to the jobs folder"));
        }
    }
    return refusedStatus;
}

std::shared_ptr<incomingJob> uploadReceiver::takeJob() {
    // Clearing opened keeps the destructor's dropTemporary() from discarding the file just handed
    // over.
    opened = false;
    return std::make_shared<incomingJob>(file->take());
}

void uploadReceiver::field(const QByteArray &name, const QByteArray &value) {
    if (name == "print") {
        printAsked = isYes(value);
    } else if (name == "select") {
        selectAsked = isYes(value);
    }
}

// The form allows one part with a file name; only the one named "file" is the job.
void uploadReceiver::fileBegins(const QByteArray &name, const QByteArray &fileName) {
    // A part with any other name clears inFile, so its data is ignored.
    inFile = name == "file";
    if (inFile && refusedStatus == 0) {
        openTemporary(fileName.constData());
    }
}

void uploadReceiver::fileData(const char *data, size_t length) {
    if (inFile && refusedStatus == 0) {
        writeTemporary(data, length);
    }
}

// The file stays open for its commit, which puts it on disk.
void uploadReceiver::fileEnds() {
    inFile = false;
}

void uploadReceiver::openTemporary(const char *fileName) {
    fileSeen = true;
    const jobLibrary::nameCheck check =
        jobLibrary::storedName(QString::fromUtf8(fileName ? fileName : ""), storedName);
    if (check == jobLibrary::nameCheck::empty) {
        refuse(400, QStringLiteral("the file part has no usable file name"));
        return;
    }
    if (check == jobLibrary::nameCheck::notAJob) {
        refuse(415, QStringLiteral("Could not upload the file \"%1\", invalid type: a job "
                                   "ends in .gcode, .gco or .g")
                        .arg(storedName));
        return;
    }
    // Only the first accepted file part opens the stream; the writer makes the file later, on its
    // own thread.
    if (!opened) {
        opened = true;
        file->open();
    }
}

void uploadReceiver::writeTemporary(const char *data, size_t length) {
    // The limit is checked before writing, so a chunk that would pass httpServer::largestJob is
    // refused whole and none of it is queued.
    if (written + qint64(length) > httpServer::largestJob) {
        refuse(413, QStringLiteral("The file is 4 GiB or larger, more than the printer can "
                                   "take"));
        return;
    }
    if (opened) {
        file->write(data, qint64(length));
        written += qint64(length);
    }
}

void uploadReceiver::refuse(int status, const QString &reason) {
    // The first refusal's status and reason are kept, but every call still drops the file.
    if (refusedStatus == 0) {
        refusedStatus = status;
        refusedReason = reason;
    }
    dropTemporary();
}

void uploadReceiver::dropTemporary() {
    if (opened) {
        opened = false;
        file->discard();
    }
}
