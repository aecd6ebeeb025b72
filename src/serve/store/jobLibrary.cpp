// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/store/jobLibrary.h"

#include "link/printThumbnail.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>
#include <QStorageInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool isJobSuffix(const QString &name) {
    for (const char *suffix : {".gcode", ".gco", ".g"}) {
        const QString end = QLatin1String(suffix);
        // The name must be longer than the suffix: "a.g" passes, while ".g" alone does not. Case
        // is ignored, so "part.GCODE" passes.
        if (name.size() > end.size() && name.endsWith(end, Qt::CaseInsensitive)) {
            return true;
        }
    }
    return false;
}

// The temporaries in folder that no writer holds any more: the count removed.
int removeTemporaries(const QString &folder) {
    const int folderFd =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) {
        return 0;
    }
    int removed = 0;
    // Held, no writer is between making its temporary and locking it. Without the lock nothing
    // is removed: a live temporary must never go.
    if (::flock(folderFd, LOCK_EX) == 0) {
        // QDir::Hidden is needed because the prefix starts with a dot.
        const QStringList names =
            QDir(folder).entryList({QLatin1String(incomingJob::prefix) + QLatin1Char('*')},
                                   QDir::Files | QDir::Hidden | QDir::System);
        for (const QString &name : names) {
            const QByteArray file = QFile::encodeName(name);
            // O_NOFOLLOW keeps a symlink from being followed, and O_NONBLOCK keeps the open from
            // hanging on a FIFO of that name; the S_ISREG test below then skips either.
            const int fd = ::openat(folderFd, file.constData(),
                                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            // A writer's exclusive lock makes the non-blocking flock fail at once, and its file
            // stays. The device and inode test keeps a name that was replaced after the open from
            // being unlinked.
            struct stat held {};
            struct stat named {};
            // A lock taken means no writer; the name must still be that file when it goes.
            if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
                ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                ::fstatat(folderFd, file.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                named.st_dev == held.st_dev && named.st_ino == held.st_ino &&
                ::unlinkat(folderFd, file.constData(), 0) == 0) {
                ++removed;
            }
            ::close(fd);
        }
    }
    ::close(folderFd);
    return removed;
}

// The name of a job's thumbnail: its file, which a replacement by any means changes.
QString identity(const struct stat &job) {
    // The nanoseconds are padded to nine digits, so 5 ns and 50 ns differ. For example, inode
    // 1234, mtime 100 s plus 5 ns and size 42 give "1234-100.000000005-42".
    return QStringLiteral("%1-%2.%3-%4")
        .arg(quint64(job.st_ino))
        .arg(qint64(job.st_mtim.tv_sec))
        .arg(qint64(job.st_mtim.tv_nsec), 9, 10, QLatin1Char('0'))
        .arg(qint64(job.st_size));
}

} // namespace

QString jobLibrary::defaultFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/usbprint/jobs");
}

jobLibrary::jobLibrary(const QString &folder) : folder(folder) {}

jobLibrary::nameCheck jobLibrary::storedName(const QString &offered, QString &name) {
    QString last = offered;
    // cut is -1 when neither separator occurs, and mid(0) keeps the whole name.
    // "C:\prints\a.gcode" and "dir/a.gcode" both give "a.gcode", and "dir/" gives the empty name.
    const int cut = qMax(last.lastIndexOf(QLatin1Char('/')), last.lastIndexOf(QLatin1Char('\\')));
    last = last.mid(cut + 1);
    for (QChar &c : last) {
        // Only control characters and NUL are replaced here; both separators were already cut off
        // above.
        if (c.category() == QChar::Other_Control || c == QChar(0)) {
            c = QLatin1Char('_');
        }
    }
    name = last;
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) {
        return nameCheck::empty;
    }
    // No job name starts with a dot: the temporaries do.
    if (name.startsWith(QLatin1Char('.')) || !isJobSuffix(name)) {
        return nameCheck::notAJob;
    }
    return nameCheck::ok;
}

bool jobLibrary::prepare(QString &error) const {
    const QFileInfo info(folder);
    if (info.isDir()) {
        return true;
    }
    // mkpath makes only the parents. The folder itself is made by mkdir with mode 0700, and EEXIST
    // is accepted in case another process makes it in between.
    if (!QDir().mkpath(info.absolutePath()) ||
        (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST)) {
        error = QStringLiteral("cannot make the jobs folder %1").arg(folder);
        return false;
    }
    return true;
}

int jobLibrary::removeLeftovers() const {
    // Only the jobs folder's count is returned; temporaries in the thumbnails folder go uncounted.
    const int removed = removeTemporaries(folder);
    const QString kept = thumbnailsFolder();
    removeTemporaries(kept);
    // Listed before the jobs: a thumbnail kept meanwhile belongs to a job stored before it.
    const QStringList pictures = QDir(kept).entryList(QDir::Files);
    // The live set holds the thumbnail file names of the jobs present now; a job that vanished
    // meanwhile gives an empty path, whose file name matches no picture.
    QSet<QString> live;
    for (const entry &job : list()) {
        live.insert(QFileInfo(thumbnailOf(pathOf(job.name))).fileName());
    }
    for (const QString &picture : pictures) {
        if (!live.contains(picture)) {
            QFile::remove(kept + QLatin1Char('/') + picture);
        }
    }
    return removed;
}

incomingJob jobLibrary::receive() const {
    return incomingJob(folder);
}

bool jobLibrary::find(const QString &name, entry &what) const {
    QString stored;
    // The name must already be in stored form: "dir/a.gcode", or a name holding control
    // characters, is refused instead of mapped, so a lookup never leaves the folder.
    if (storedName(name, stored) != nameCheck::ok || stored != name) {
        return false;
    }
    const QFileInfo info(pathOf(name));
    if (!info.isFile()) {
        return false;
    }
    what = {name, info.size(), info.lastModified(), QFileInfo::exists(thumbnailOf(pathOf(name)))};
    return true;
}

bool jobLibrary::store(incomingJob &job, const QString &name) const {
    // This is taken before the commit, because after the rename the name stands for the new file,
    // whose identity differs. It is empty when no older job exists.
    const QString older = thumbnailOf(pathOf(name));
    if (!job.commit(name)) {
        return false;
    }
    keepThumbnail(name);
    if (!older.isEmpty()) {
        QFile::remove(older);
    }
    return true;
}

bool jobLibrary::thumbnail(const QString &name, QByteArray &image) const {
    entry found;
    if (!find(name, found) || !found.thumbnail) {
        return false;
    }
    QFile kept(thumbnailOf(pathOf(name)));
    if (!kept.open(QIODevice::ReadOnly)) {
        return false;
    }
    // At most largestThumbnailBlock bytes are read, and the result counts only when thumbnailType
    // recognizes them.
    image = kept.read(largestThumbnailBlock);
    return !thumbnailType(image).isEmpty();
}

bool jobLibrary::remove(const QString &name) const {
    entry found;
    if (!find(name, found)) {
        return false;
    }
    const QString kept = thumbnailOf(pathOf(name));
    // The job goes first; a thumbnail left behind when its own removal fails is swept later by
    // removeLeftovers.
    if (!QFile::remove(pathOf(name))) {
        return false;
    }
    QFile::remove(kept);
    return true;
}

QVector<jobLibrary::entry> jobLibrary::list() const {
    QVector<entry> jobs;
    // QDir::Files leaves out the .thumbnails folder, and storedName drops dot names, so
    // temporaries never appear in the list.
    const QFileInfoList files =
        QDir(folder).entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &info : files) {
        QString stored;
        if (storedName(info.fileName(), stored) == nameCheck::ok && stored == info.fileName()) {
            jobs.append({info.fileName(), info.size(), info.lastModified(),
                         QFileInfo::exists(thumbnailOf(info.filePath()))});
        }
    }
    return jobs;
}

qint64 jobLibrary::freeSpace() const {
    const QStorageInfo storage(folder);
    return storage.isValid() ? storage.bytesAvailable() : -1;
}

qint64 jobLibrary::totalSpace() const {
    const QStorageInfo storage(folder);
    return storage.isValid() ? storage.bytesTotal() : -1;
}

QString jobLibrary::pathOf(const QString &name) const {
    return folder + QLatin1Char('/') + name;
}

QString jobLibrary::thumbnailsFolder() const {
    return folder + QStringLiteral("/.thumbnails");
}

QString jobLibrary::thumbnailOf(const QString &path) const {
    struct stat job {};
    // stat follows a symlink. A missing path, or one that is not a regular file, has no thumbnail
    // path.
    if (::stat(QFile::encodeName(path).constData(), &job) != 0 || !S_ISREG(job.st_mode)) {
        return {};
    }
    return thumbnailsFolder() + QLatin1Char('/') + identity(job);
}

// Read from the file that bears the name now, and named for that same file, so the picture
// and its name always belong together, whichever upload of the name was last.
void jobLibrary::keepThumbnail(const QString &name) const {
    // One descriptor serves both fstat and the read, so the image and the identity it is named by
    // come from the same file, even if the name is replaced meanwhile.
    const int fd = ::open(QFile::encodeName(pathOf(name)).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct stat job {};
    printThumbnail found;
    QFile file;
    if (::fstat(fd, &job) == 0 && S_ISREG(job.st_mode) &&
        file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        found = readPrintThumbnail(file);
        file.close();
    }
    ::close(fd);
    const QString kept = thumbnailsFolder();
    // With no image, nothing is kept. The thumbnails folder is made with mode 0700 the first time
    // a picture needs it.
    if (found.image.isEmpty() ||
        (::mkdir(QFile::encodeName(kept).constData(), 0700) != 0 && errno != EEXIST)) {
        return;
    }
    // The picture arrives through an incomingJob as well, so a half-written thumbnail never bears
    // a name; a failed commit simply leaves the job without one.
    incomingJob picture(kept);
    if (picture.isOpen() && picture.write(found.image.constData(), found.image.size())) {
        picture.commit(identity(job));
    }
}
