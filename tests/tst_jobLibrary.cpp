// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/printThumbnail.h"
#include "serve/store/jobLibrary.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

class tst_jobLibrary : public QObject {
    Q_OBJECT
private slots:
    void storedName_data();
    void storedName();
    void commit_data() { folders_data(); }
    void commit();
    void discard_data() { folders_data(); }
    void discard();
    void removeLeftovers();
    void thumbnails_data() { folders_data(); }
    void thumbnails();
    void nothingOutsideTheFolder();
    void freeSpace();

private:
    // The rows of the tests run in both kinds of folder.
    static void folders_data();
};

using check = jobLibrary::nameCheck;
Q_DECLARE_METATYPE(jobLibrary::nameCheck)

void tst_jobLibrary::storedName_data() {
    QTest::addColumn<QString>("offered");
    QTest::addColumn<check>("result");
    QTest::addColumn<QString>("name");
    QTest::newRow("plain") << "part.gcode" << check::ok << "part.gcode";
    QTest::newRow("other suffixes") << "a.GCO" << check::ok << "a.GCO";
    QTest::newRow(".g") << "a.g" << check::ok << "a.g";
    QTest::newRow("unix path") << "/home/u/out/part.gcode" << check::ok << "part.gcode";
    QTest::newRow("windows path") << "C:\\Users\\u\\part.gcode" << check::ok << "part.gcode";
    QTest::newRow("climbing") << "../../etc/part.gcode" << check::ok << "part.gcode";
    QTest::newRow("control characters") << "a\nb\tc.gcode" << check::ok << "a_b_c.gcode";
    QTest::newRow("NUL") << QString::fromLatin1("a\0b.gcode", 9) << check::ok << "a_b.gcode";
    QTest::newRow("unicode kept") << "部品 1.gcode" << check::ok << "部品 1.gcode";
    QTest::newRow("dot") << "." << check::empty << ".";
    QTest::newRow("dot dot") << "x/.." << check::empty << "..";
    QTest::newRow("empty") << "" << check::empty << "";
    QTest::newRow("trailing slash") << "dir/" << check::empty << "";
    QTest::newRow("suffix alone") << ".gcode" << check::notAJob << ".gcode";
    QTest::newRow("hidden") << ".upload-x.gcode" << check::notAJob << ".upload-x.gcode";
    QTest::newRow("no job") << "model.stl" << check::notAJob << "model.stl";
    QTest::newRow("suffix inside") << "a.gcode.txt" << check::notAJob << "a.gcode.txt";
}

void tst_jobLibrary::storedName() {
    QFETCH(QString, offered);
    QFETCH(check, result);
    QFETCH(QString, name);
    QString stored;
    QCOMPARE(jobLibrary::storedName(offered, stored), result);
    QCOMPARE(stored, name);
}

// The jobs folder of a test: a plain one, or one on a file system that makes no unnamed files
// (bindfs, a FUSE file system, in a mount namespace of this thread's own; root only).
class jobsFolder {
public:
    explicit jobsFolder(bool named) {
        path = dir.path() + QStringLiteral("/jobs");
        if (!named) {
            QVERIFY(QDir().mkdir(path));
            ready = true;
            return;
        }
        if (::geteuid() != 0 ||
            QStandardPaths::findExecutable(QStringLiteral("bindfs")).isEmpty()) {
            why = "needs root and bindfs";
            return;
        }
        // Once for the process; the mounts then stay in this thread's namespace.
        static const bool ownMounts =
            ::unshare(CLONE_NEWNS) == 0 &&
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        const QString store = dir.path() + QStringLiteral("/store");
        if (!ownMounts || !QDir().mkdir(store) || !QDir().mkdir(path) ||
            QProcess::execute(QStringLiteral("bindfs"), {store, path}) != 0) {
            why = "cannot mount bindfs in a mount namespace";
            return;
        }
        mounted = true;
        const int probe = ::open(QFile::encodeName(path).constData(), O_TMPFILE | O_WRONLY, 0600);
        if (probe >= 0) {
            ::close(probe);
            why = "bindfs makes unnamed files here";
            return;
        }
        ready = true;
    }
    ~jobsFolder() {
        if (mounted) {
            ::umount2(QFile::encodeName(path).constData(), MNT_DETACH);
        }
    }
    // Every name in the folder, temporaries too.
    QStringList names() const {
        return QDir(path).entryList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    }

    QTemporaryDir dir;
    QString path;
    bool ready = false;
    const char *why = "";

private:
    bool mounted = false;
};

QByteArray contents(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

void tst_jobLibrary::folders_data() {
    QTest::addColumn<bool>("named");
    QTest::newRow("unnamed file") << false;
    QTest::newRow("named temporary") << true;
}

// A job bears no name until it is whole: while it arrives the folder shows at most a temporary,
// which a sweep leaves alone; the commit then replaces an older job of the name, with the mode
// the umask gives and the umask untouched.
void tst_jobLibrary::commit() {
    QFETCH(bool, named);
    const jobsFolder folder(named);
    if (!folder.ready) {
        QSKIP(folder.why);
    }
    const jobLibrary library(folder.path);
    QFile old(library.pathOf(QStringLiteral("part.gcode")));
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("old");
    old.close();

    const mode_t saved = ::umask(027);
    incomingJob incoming = library.receive();
    QVERIFY(incoming.isOpen());
    const QByteArray bytes = QByteArray(300000, 'x') + "\nG28\n";
    QVERIFY(incoming.write(bytes.constData(), bytes.size()));
    const QStringList during = folder.names();
    QCOMPARE(during.size(), named ? 2 : 1);
    QVERIFY(during.contains(QStringLiteral("part.gcode")));
    QCOMPARE(library.removeLeftovers(), 0);
    QCOMPARE(folder.names(), during);
    QCOMPARE(library.list().size(), 1);

    QVERIFY(incoming.commit(QStringLiteral("part.gcode")));
    const mode_t after = ::umask(saved);
    QCOMPARE(after, mode_t(027));
    QCOMPARE(folder.names(), QStringList{QStringLiteral("part.gcode")});
    QCOMPARE(contents(library.pathOf(QStringLiteral("part.gcode"))), bytes);
    QCOMPARE(QFileInfo(library.pathOf(QStringLiteral("part.gcode"))).permissions(),
             QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser |
                 QFile::ReadGroup);
    const QVector<jobLibrary::entry> jobs = library.list();
    QCOMPARE(jobs.size(), 1);
    QCOMPARE(jobs[0].size, bytes.size());
    QVERIFY(library.remove(QStringLiteral("part.gcode")));
    QVERIFY(library.list().isEmpty());
}

// A job dropped before its commit, or one whose commit fails, leaves nothing; an older job of
// the name stays whole.
void tst_jobLibrary::discard() {
    QFETCH(bool, named);
    const jobsFolder folder(named);
    if (!folder.ready) {
        QSKIP(folder.why);
    }
    const jobLibrary library(folder.path);
    {
        incomingJob incoming = library.receive();
        QVERIFY(incoming.write("G28\n", 4));
        QCOMPARE(folder.names().size(), named ? 1 : 0);
        incomingJob moved = std::move(incoming);
        QVERIFY(!incoming.isOpen());
        QVERIFY(moved.isOpen());
    }
    QCOMPARE(folder.names(), QStringList());

    QVERIFY(QDir().mkdir(library.pathOf(QStringLiteral("dir.gcode"))));
    QVERIFY(QFile(library.pathOf(QStringLiteral("dir.gcode/inside"))).open(QIODevice::WriteOnly));
    incomingJob incoming = library.receive();
    QVERIFY(incoming.write("G28\n", 4));
    // rename() cannot put a file over a folder that is not empty.
    QVERIFY(!incoming.commit(QStringLiteral("dir.gcode")));
    QVERIFY(!incoming.isOpen());
    QCOMPARE(folder.names(), QStringList{QStringLiteral("dir.gcode")});
}

// At start, a temporary whose writer is gone goes; one whose writer lives (another process, or
// another open file of this one) stays, and so do jobs, links and what they point to.
void tst_jobLibrary::removeLeftovers() {
    const jobsFolder folder(false);
    const jobLibrary library(folder.path);
    const auto make = [&](const char *name) {
        QFile file(library.pathOf(QLatin1String(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("G1\n");
    };
    make(".upload-dead");
    make(".upload-child");
    make(".upload-held");
    make("a.gcode");
    const QString outside = folder.dir.filePath(QStringLiteral("outside"));
    QVERIFY(QFile(outside).open(QIODevice::WriteOnly));
    QVERIFY(QFile::link(outside, library.pathOf(QStringLiteral(".upload-link"))));

    const QByteArray held = QFile::encodeName(library.pathOf(QStringLiteral(".upload-held")));
    const int heldFd = ::open(held.constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(heldFd >= 0);
    QCOMPARE(::flock(heldFd, LOCK_EX), 0);

    int ready[2];
    QCOMPARE(::pipe(ready), 0);
    const QByteArray childFile = QFile::encodeName(library.pathOf(QStringLiteral(".upload-child")));
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int fd = ::open(childFile.constData(), O_RDONLY);
        if (fd >= 0 && ::flock(fd, LOCK_EX) == 0 && ::write(ready[1], "l", 1) == 1) {
            ::pause();
        }
        ::_exit(1);
    }
    QVERIFY(child > 0);
    ::close(ready[1]);
    char mark = 0;
    const bool locked = ::read(ready[0], &mark, 1) == 1;
    ::close(ready[0]);
    if (!locked) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        QFAIL("the child did not lock its temporary");
    }

    QCOMPARE(library.removeLeftovers(), 1);
    const QStringList survivors{QStringLiteral(".upload-child"), QStringLiteral(".upload-held"),
                                QStringLiteral(".upload-link"), QStringLiteral("a.gcode")};
    QCOMPARE(folder.names(), survivors);
    ::kill(child, SIGKILL);
    QCOMPARE(::waitpid(child, nullptr, 0), child);
    QCOMPARE(library.removeLeftovers(), 1);
    ::close(heldFd);
    QCOMPARE(library.removeLeftovers(), 1);
    QCOMPARE(folder.names(),
             (QStringList{QStringLiteral(".upload-link"), QStringLiteral("a.gcode")}));
    QVERIFY(QFile::exists(outside));
    QCOMPARE(contents(library.pathOf(QStringLiteral("a.gcode"))), QByteArray("G1\n"));
}

// The slicer's thumbnail is kept whole beside its job and only for that very file: a job
// rewritten in place by another program shows none, and the sweep at start takes the pictures
// of jobs that are gone and the thumbnails' own leftovers, never a live one.
void tst_jobLibrary::thumbnails() {
    QFETCH(bool, named);
    const jobsFolder folder(named);
    if (!folder.ready) {
        QSKIP(folder.why);
    }
    const jobLibrary library(folder.path);
    const QString kept = folder.path + QStringLiteral("/.thumbnails");
    const auto pictures = [&] {
        return QDir(kept).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    };
    const auto store = [&](const QString &name, const QByteArray &bytes) {
        incomingJob incoming = library.receive();
        return incoming.write(bytes.constData(), bytes.size()) && library.store(incoming, name);
    };
    QFile head(QFINDTESTDATA("data/thumbnail/prusa-2.1-mini-head.gcode"));
    QVERIFY(head.open(QIODevice::ReadOnly));
    const QByteArray job = head.readAll() + QByteArray(300000, 'x') + "\nG28\n";

    QVERIFY(store(QStringLiteral("a.gcode"), job));
    QVERIFY(store(QStringLiteral("plain.gcode"), "G28\n"));
    const QByteArray image = readPrintThumbnail(library.pathOf(QStringLiteral("a.gcode"))).image;
    QVERIFY(!image.isEmpty());
    QByteArray served;
    QVERIFY(library.thumbnail(QStringLiteral("a.gcode"), served));
    QCOMPARE(served, image);
    QCOMPARE(pictures().size(), 1);
    QCOMPARE(contents(kept + QLatin1Char('/') + pictures().constFirst()), image);
    struct stat mode {};
    QCOMPARE(::stat(QFile::encodeName(kept).constData(), &mode), 0);
    QCOMPARE(mode.st_mode & 0777, mode_t(0700));
    QVERIFY(!library.thumbnail(QStringLiteral("plain.gcode"), served));
    QVector<jobLibrary::entry> jobs = library.list();
    QCOMPARE(jobs.size(), 2);
    QVERIFY(jobs[0].thumbnail);
    QVERIFY(!jobs[1].thumbnail);

    // Rewritten in place: the same file, other bytes.
    {
        QFile over(library.pathOf(QStringLiteral("a.gcode")));
        QVERIFY(over.open(QIODevice::WriteOnly | QIODevice::Truncate));
        over.write("G28\n");
    }
    jobLibrary::entry found;
    QVERIFY(library.find(QStringLiteral("a.gcode"), found));
    QVERIFY(!found.thumbnail);
    QVERIFY(!library.thumbnail(QStringLiteral("a.gcode"), served));

    QVERIFY(store(QStringLiteral("b.gcode"), job));
    const QStringList live = pictures();
    QCOMPARE(live.size(), 2);
    QFile leftover(kept + QStringLiteral("/.upload-dead"));
    QVERIFY(leftover.open(QIODevice::WriteOnly));
    leftover.close();
    QCOMPARE(library.removeLeftovers(), 0);
    QCOMPARE(pictures().size(), 1);
    QVERIFY(live.contains(pictures().constFirst()));
    QVERIFY(library.thumbnail(QStringLiteral("b.gcode"), served));

    // Replaced by a job without one, and deleted: nothing stays.
    QVERIFY(store(QStringLiteral("b.gcode"), "G28\n"));
    QCOMPARE(pictures(), QStringList());
    QVERIFY(store(QStringLiteral("b.gcode"), job));
    QCOMPARE(pictures().size(), 1);
    QVERIFY(library.remove(QStringLiteral("b.gcode")));
    QCOMPARE(pictures(), QStringList());
}

// A name from a URL is looked up only as a name of the folder.
void tst_jobLibrary::nothingOutsideTheFolder() {
    QTemporaryDir dir;
    const jobLibrary library(dir.path() + QStringLiteral("/jobs"));
    QString error;
    QVERIFY(library.prepare(error));
    QFile outside(dir.path() + QStringLiteral("/secret.gcode"));
    QVERIFY(outside.open(QIODevice::WriteOnly));
    outside.close();
    jobLibrary::entry found;
    QVERIFY(!library.find(QStringLiteral("../secret.gcode"), found));
    QVERIFY(!library.remove(QStringLiteral("../secret.gcode")));
    QVERIFY(QFile::exists(outside.fileName()));
}

void tst_jobLibrary::freeSpace() {
    QTemporaryDir dir;
    const jobLibrary library(dir.path());
    QVERIFY(library.freeSpace() > 0);
    QVERIFY(library.totalSpace() >= library.freeSpace());
}

QTEST_GUILESS_MAIN(tst_jobLibrary)
#include "tst_jobLibrary.moc"
