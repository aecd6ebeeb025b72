// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/store/incomingJob.h"

#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace {

// Random names clash only by a fluke; a few tries settle it.
constexpr int nameTries = 16;

QByteArray temporaryName() {
    return incomingJob::prefix +
           QByteArray::number(QRandomGenerator::system()->generate64(), 36).rightJustified(13, '0');
}

// How a file system that makes no unnamed files says so (EISDIR: a kernel that predates them).
bool refusesUnnamed(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

void closeKeepingErrno(int &fd) {
    const int error = errno;
    ::close(fd);
    fd = -1;
    errno = error;
}

// Tries to put the folder's new name on disk.
constexpr int folderSyncTries = 3;

} // namespace

incomingJob::incomingJob(const QString &folder) {
    folderFd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) {
        return;
    }
    // The open's mode with the umask (or the folder's default ACL) gives the job its mode, as
    // for any file the user makes; the process-wide umask is never touched. Only /proc links an
    // unnamed file without privilege; without it, a named temporary.
    const bool linkable = ::access("/proc/self/fd", X_OK) == 0;
    if (linkable) {
        fd = ::openat(folderFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    }
    if (fd >= 0) {
        // Locked before commit gives it a temporary name, which a sweep so never finds unlocked.
        // Unlocked, a sweep could take a live upload for a leftover: no lock, no upload.
        if (::flock(fd, LOCK_EX) != 0) {
            closeKeepingErrno(fd);
        }
    } else if ((!linkable || refusesUnnamed(errno)) && ::flock(folderFd, LOCK_SH) == 0) {
        // The folder's shared lock keeps a sweep (which holds it exclusively) from finding this
        // temporary between its making and its lock.
        for (int i = 0; i < nameTries && fd < 0; ++i) {
            temporary = temporaryName();
            fd = ::openat(folderFd, temporary.constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd < 0 && errno != EEXIST) {
                break;
            }
        }
        if (fd >= 0 && ::flock(fd, LOCK_EX) != 0) {
            const int error = errno;
            ::unlinkat(folderFd, temporary.constData(), 0);
            errno = error;
            closeKeepingErrno(fd);
        }
        if (fd < 0) {
            temporary.clear();
        }
        const int error = errno;
        ::flock(folderFd, LOCK_UN);
        errno = error;
    }
    if (fd < 0) {
        const int error = errno;
        ::close(folderFd);
        folderFd = -1;
        errno = error;
    }
}

incomingJob::~incomingJob() {
    discard();
}

incomingJob::incomingJob(incomingJob &&other) noexcept
    : fd(std::exchange(other.fd, -1)), folderFd(std::exchange(other.folderFd, -1)),
      written(std::exchange(other.written, 0)), flushed(std::exchange(other.flushed, 0)),
      temporary(std::exchange(other.temporary, QByteArray())) {}

incomingJob &incomingJob::operator=(incomingJob &&other) noexcept {
    if (this != &other) {
        discard();
        fd = std::exchange(other.fd, -1);
        folderFd = std::exchange(other.folderFd, -1);
        written = std::exchange(other.written, 0);
        flushed = std::exchange(other.flushed, 0);
        temporary = std::exchange(other.temporary, QByteArray());
    }
    return *this;
}

bool incomingJob::write(const char *data, qint64 length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, size_t(length));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        data += n;
        length -= n;
        written += n;
    }
    // Writeback starts as the job arrives, so the commit's fsync has little left to wait for.
    if (written - flushed >= writebackBytes) {
        ::sync_file_range(fd, flushed, written - flushed, SYNC_FILE_RANGE_WRITE);
        flushed = written;
    }
    return true;
}

bool incomingJob::commit(const QString &name) {
    // The bytes first, then the name: a crash in between leaves the older job or none, never a
    // name on a file that is not whole.
    bool stored = fd >= 0 && ::fsync(fd) == 0;
    if (stored && temporary.isEmpty()) {
        stored = linkTemporary();
    }
    stored = stored && ::renameat(folderFd, temporary.constData(), folderFd,
                                  QFile::encodeName(name).constData()) == 0;
    if (stored) {
        temporary.clear();
        // Renamed, the job is stored and the older one gone, whatever the folder's sync says;
        // one that fails is told and tried again, then left to the file system's writeback.
        for (int tries = 1; ::fsync(folderFd) != 0; ++tries) {
            qWarning("the jobs folder did not sync after storing %s (%s)%s",
                     QFile::encodeName(name).constData(), strerror(errno),
                     tries < folderSyncTries ? ", trying again" : "");
            if (tries == folderSyncTries) {
                break;
            }
        }
    }
    const int error = errno;
    discard();
    errno = error;
    return stored;
}

void incomingJob::discard() {
    // Unlinked while still locked, so no sweep takes it for a writer's leftover meanwhile.
    if (!temporary.isEmpty()) {
        ::unlinkat(folderFd, temporary.constData(), 0);
        temporary.clear();
    }
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    if (folderFd >= 0) {
        ::close(folderFd);
        folderFd = -1;
    }
}

// An unnamed file cannot be linked over an existing name: it gets a temporary one of its own,
// which rename() then moves over the job's at once. Linking through /proc needs no privilege,
// unlike AT_EMPTY_PATH.
bool incomingJob::linkTemporary() {
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
    for (int i = 0; i < nameTries; ++i) {
        const QByteArray name = temporaryName();
        if (::linkat(AT_FDCWD, self.constData(), folderFd, name.constData(), AT_SYMLINK_FOLLOW) ==
            0) {
            temporary = name;
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}
