// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/jobLibrary.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStorageInfo>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// No job name starts with a dot: the temporary files do, and the listing skips them.
const QString temporaryPrefix = QStringLiteral(".upload-");

// Matches case-insensitively, and the name must be longer than the suffix: "part.GCO" passes, but
// ".gcode" or "g" alone does not.
bool isJobSuffix(const QString &name) {
    for (const char *suffix : {".gcode", ".gco", ".g"}) {
        const QString end = QLatin1String(suffix);
        if (name.size() > end.size() && name.endsWith(end, Qt::CaseInsensitive)) {
            return true;
        }
    }
    return false;
}

} // namespace

QString jobLibrary::defaultFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/usbprint/jobs");
}

jobLibrary::jobLibrary(const QString &folder) : folder(folder) {}

jobLibrary::nameCheck jobLibrary::storedName(const QString &offered, QString &name) {
    QString last = offered;
    // The cut falls after the later of the last '/' and the last '\\'. When neither is present it
    // is -1, so mid(0) keeps the whole string. For example, "a\\b/c.gcode" gives "c.gcode".
    const int cut = qMax(last.lastIndexOf(QLatin1Char('/')), last.lastIndexOf(QLatin1Char('\\')));
    last = last.mid(cut + 1);
    for (QChar &c : last) {
        // Control characters and NUL become '_' in place, so the name keeps its length:
        // "x\ty.gcode" becomes "x_y.gcode".
        if (c.category() == QChar::Other_Control || c == QChar(0)) {
            c = QLatin1Char('_');
        }
    }
    name = last;
    // Checked after the cut, so an offered "dir/" or "dir\\" leaves an empty name and is refused
    // here, with name still set to it.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) {
        return nameCheck::empty;
    }
    // A leading dot is refused, so no job name can start like the ".upload-" temporaries or a
    // hidden file.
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
    // mkpath makes the parents, and mkdir makes the folder itself as 0700 (less the umask). EEXIST
    // is tolerated for a folder that appeared between the isDir check and here.
    if (!QDir().mkpath(info.absolutePath()) ||
        (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST)) {
        error = QStringLiteral("cannot make the jobs folder %1").arg(folder);
        return false;
    }
    return true;
}

int jobLibrary::createTemporary(QString &path) const {
    // mkostemp fills in the six X's and creates the file exclusively, with O_CLOEXEC so child
    // processes do not inherit the descriptor. The path is set only on success, and the caller
    // owns the returned descriptor.
    QByteArray pattern = QFile::encodeName(folder + QLatin1Char('/') + temporaryPrefix) + "XXXXXX";
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) {
        path = QFile::decodeName(pattern);
    }
    return fd;
}

bool jobLibrary::commit(const QString &temporaryPath, const QString &name) const {
    // The stored job is the user's file: the umask decides who else may read it.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(QFile::encodeName(temporaryPath).constData(), 0666 & ~mask);
    // The rename stays within one folder, so the stored name appears at once with the whole file,
    // and an existing job of that name is replaced.
    return ::rename(QFile::encodeName(temporaryPath).constData(),
                    QFile::encodeName(pathOf(name)).constData()) == 0;
}

bool jobLibrary::find(const QString &name, entry &what) const {
    QString stored;
    // The name must already be in its stored form. "sub/x.gcode" stores as "x.gcode", which
    // differs, so a name with a path component or a control character never reaches pathOf.
    if (storedName(name, stored) != nameCheck::ok || stored != name) {
        return false;
    }
    const QFileInfo info(pathOf(name));
    if (!info.isFile()) {
        return false;
    }
    what = {name, info.size(), info.lastModified()};
    return true;
}

bool jobLibrary::remove(const QString &name) const {
    entry found;
    // Goes through find, so the same name rules guard the removal.
    return find(name, found) && QFile::remove(pathOf(name));
}

QVector<jobLibrary::entry> jobLibrary::list() const {
    QVector<entry> jobs;
    const QFileInfoList files =
        QDir(folder).entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &info : files) {
        QString stored;
        // Uses the same filter as find: temporaries, hidden files and files without a job suffix
        // stay out of the listing.
        if (storedName(info.fileName(), stored) == nameCheck::ok && stored == info.fileName()) {
            jobs.append({info.fileName(), info.size(), info.lastModified()});
        }
    }
    return jobs;
}

qint64 jobLibrary::freeSpace() const {
    const QStorageInfo storage(folder);
    // QStorageInfo is invalid, for example, when the folder does not exist; the caller then gets
    // -1.
    return storage.isValid() ? storage.bytesAvailable() : -1;
}

qint64 jobLibrary::totalSpace() const {
    const QStorageInfo storage(folder);
    return storage.isValid() ? storage.bytesTotal() : -1;
}

QString jobLibrary::pathOf(const QString &name) const {
    return folder + QLatin1Char('/') + name;
}

// Tests only the prefix, which storedName never lets a stored job name have.
bool jobLibrary::isTemporary(const QString &fileName) {
    return fileName.startsWith(temporaryPrefix);
}
