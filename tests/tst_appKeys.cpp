// SPDX-License-Identifier: GPL-3.0-or-later
#include "manualClock.h"
#include "serve/access/appKeyRequests.h"
#include "serve/access/appKeys.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

class tst_appKeys : public QObject {
    Q_OBJECT
private slots:
    // The stored keys.
    void keptByHashAlone();
    void sameNameReplaces();
    void revokeElsewhereHolds();
    void lastUseWritten();
    void brokenFileLeftAlone_data();
    void brokenFileLeftAlone();
    // The requests, on a clock of the test's own.
    void undecidedExpiresAfterFiveMinutes();
    void unpolledExpiresAfterTenSeconds();
    void onePerAddressEveryTenSeconds();
    void names_data();
    void names();
    void keyGivenOnce();
    void atMostThirtyTwoWaiting();
    void oneWaitingPerClient_data();
    void oneWaitingPerClient();
};

namespace {

// Returns the permission bits only, or -1 when stat fails, so a missing file never passes a mode
// check.
int modeOf(const QString &path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

// A file that cannot be opened reads as empty, so a comparison with it fails instead of crashing.
QByteArray contents(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Invalid JSON or a missing "apps" entry gives an empty array, which makes a size check fail.
QJsonArray storedApps(const QString &path) {
    return QJsonDocument::fromJson(contents(path)).object().value(QStringLiteral("apps")).toArray();
}

// The keys and the requests share this fixture's folder and manual clock. Members are built in the
// order they are declared, so dir exists before keys takes its path and clock before requests
// takes it.
struct requestsFixture {
    QTemporaryDir dir;
    // The usbprint folder does not exist yet, so the first save has to create it.
    appKeys keys{dir.path() + QStringLiteral("/usbprint/app-keys.json")};
    manualClock clock;
    appKeyRequests requests{keys, clock.clock()};

    // Returns the poll token only when a request was made; any refusal gives an empty array, so
    // tests check isEmpty.
    QByteArray open(const QString &app, const QString &address = QStringLiteral("127.0.0.1")) {
        QByteArray token;
        return requests.open(app, address, token) == appKeyRequests::opening::made ? token
                                                                                   : QByteArray();
    }
    // The key handed back is thrown away; only the answer is returned.
    appKeyRequests::answer poll(const QByteArray &token) {
        QByteArray key;
        return requests.poll(token, key);
    }
};

} // namespace

void tst_appKeys::keptByHashAlone() {
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/config/usbprint/app-keys.json");
    appKeys keys(path);
    QString error;
    QVERIFY2(keys.load(error), qPrintable(error));
    // allow returns the key itself, 64 lower-case hex characters, which the file must never hold.
    const QByteArray key = keys.allow(QStringLiteral("Cura"), error);
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$"))
                 .match(QString::fromLatin1(key))
                 .hasMatch(),
             key.constData());
    QCOMPARE(modeOf(path), 0600);
    QCOMPARE(modeOf(dir.path() + QStringLiteral("/config/usbprint")), 0700);
    // The raw key appears nowhere in the file's bytes.
    QVERIFY(!contents(path).contains(key));
    const QJsonArray apps = storedApps(path);
    QCOMPARE(apps.size(), 1);
    const QJsonObject cura = apps[0].toObject();
    QCOMPARE(cura.value(QStringLiteral("name")).toString(), QStringLiteral("Cura"));
    // The stored hash is the hex SHA-256 of the key's text exactly as returned.
    QCOMPARE(cura.value(QStringLiteral("sha256")).toString().toLatin1(),
             QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex());
    // An allowed key that has never been used has a null lastUsed.
    QVERIFY(cura.value(QStringLiteral("lastUsed")).isNull());
    QCOMPARE(QDir(dir.path() + QStringLiteral("/config/usbprint")).entryList(QDir::Files),
             QStringList{QStringLiteral("app-keys.json")});
    // Lookup goes by hash: the key's first 63 characters and the empty key both find no owner.
    QCOMPARE(keys.owner(key), QStringLiteral("Cura"));
    QVERIFY(keys.owner(key.left(63)).isNull());
    QVERIFY(keys.owner(QByteArray()).isNull());
    // A reader of the file alone knows the app by its key too.
    appKeys other(path);
    // A fresh instance that only loaded the file finds the owner, so the stored hash is enough to
    // recognise a key.
    QVERIFY(other.load(error));
    QCOMPARE(other.owner(key), QStringLiteral("Cura"));
}

// Allowing a name that has a key replaces it, and a request under such a name says so, before
// the user answers it, and comes after the others.
void tst_appKeys::sameNameReplaces() {
    requestsFixture f;
    QString error;
    // Phone and Tablet get keys directly, so a request under "Phone" replaces an existing key.
    const QByteArray first = f.keys.allow(QStringLiteral("Phone"), error);
    const QByteArray other = f.keys.allow(QStringLiteral("Tablet"), error);
    // The spy starts after the direct allows, so it counts only the requests opened below.
    QSignalSpy requested(&f.requests, &appKeyRequests::requested);
    const QByteArray replacing = f.open(QStringLiteral("Phone"), QStringLiteral("192.0.2.1"));
    QVERIFY(!f.open(QStringLiteral("Laptop"), QStringLiteral("192.0.2.2")).isEmpty());
    QCOMPARE(requested.size(), 2);
    // Argument 3 of requested is the replaces flag: true for Phone, which already has a key, and
    // false for Laptop.
    QCOMPARE(requested[0][3].toBool(), true);
    QCOMPARE(requested[1][3].toBool(), false);
    // Laptop comes first though Phone asked first: a replacing request is listed after the others.
    const QList<appKeyRequests::waiting> waiting = f.requests.pending();
    QCOMPARE(waiting.size(), 2);
    QCOMPARE(waiting[0].app, QStringLiteral("Laptop"));
    QVERIFY(!waiting[0].replaces);
    QCOMPARE(waiting[1].app, QStringLiteral("Phone"));
    QVERIFY(waiting[1].replaces);
    // Allowing the replacing request swaps Phone's key; the new key reaches the app only through
    // its poll.
    QCOMPARE(f.requests.decide(waiting[1].id, true, error), appKeyRequests::decision::done);
    QByteArray second;
    QCOMPARE(f.requests.poll(replacing, second), appKeyRequests::answer::allowed);
    QVERIFY(!first.isEmpty() && !second.isEmpty() && first != second);
    // The old key no longer has an owner, Tablet's key is untouched, and the list still holds two
    // apps.
    QVERIFY(f.keys.owner(first).isNull());
    QCOMPARE(f.keys.owner(second), QStringLiteral("Phone"));
    QCOMPARE(f.keys.owner(other), QStringLiteral("Tablet"));
    QCOMPARE(f.keys.list().size(), 2);
}

// The server's copy and `--revoke` on the same file: the server refuses the key once it has
// looked again, and writing its uses afterwards never brings the key back.
void tst_appKeys::revokeElsewhereHolds() {
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/app-keys.json");
    // The server writes to a path with no file yet, with no load first.
    appKeys server(path);
    QString error;
    const QByteArray key = server.allow(QStringLiteral("Phone"), error);
    const QByteArray kept = server.allow(QStringLiteral("Tablet"), error);
    QCOMPARE(server.owner(key), QStringLiteral("Phone"));
    // A second instance on the same file acts as the separate revoking command.
    appKeys command(path);
    QVERIFY(command.load(error));
    QVERIFY(command.revoke(QStringLiteral("Phone"), error));
    // A second revoke of a name that is already gone returns false but leaves error empty, so it
    // is not treated as a failure.
    QVERIFY(!command.revoke(QStringLiteral("Phone"), error));
    QVERIFY(error.isEmpty());
    // The server rereads only when the file changed; after that the revoked key finds no owner.
    server.reloadIfChanged();
    QVERIFY(server.owner(key).isNull());
    QCOMPARE(server.owner(kept), QStringLiteral("Tablet"));
    // Saving uses afterwards writes from the reloaded list, so the file keeps Tablet alone.
    QVERIFY2(server.saveUses(error), qPrintable(error));
    const QJsonArray apps = storedApps(path);
    QCOMPARE(apps.size(), 1);
    QCOMPARE(apps[0].toObject().value(QStringLiteral("name")).toString(), QStringLiteral("Tablet"));
}

void tst_appKeys::lastUseWritten() {
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/app-keys.json");
    appKeys keys(path);
    QString error;
    const QByteArray key = keys.allow(QStringLiteral("Phone"), error);
    // A snapshot taken after allow, to show that a lookup does not touch the file.
    const QByteArray before = contents(path);
    // start is set one second before now, so a time stored at whole-second precision still counts
    // as after it.
    const QDateTime start = QDateTime::currentDateTimeUtc().addSecs(-1);
    // The lookup records the use in memory only.
    QCOMPARE(keys.owner(key), QStringLiteral("Phone"));
    // Noted, not yet written: a request never writes the file.
    QCOMPARE(contents(path), before);
    // The in-memory list already shows the use before anything is saved.
    QVERIFY(keys.list()[0].lastUsed >= start);
    QVERIFY2(keys.saveUses(error), qPrintable(error));
    // The saved lastUsed is read back as an ISO date and must fall between start and now.
    const QDateTime written = QDateTime::fromString(
        storedApps(path)[0].toObject().value(QStringLiteral("lastUsed")).toString(), Qt::ISODate);
    QVERIFY(written >= start && written <= QDateTime::currentDateTimeUtc());
    // Nothing new: nothing written.
    const QByteArray after = contents(path);
    // A second save with no new use leaves the file's bytes as they were.
    QVERIFY(keys.saveUses(error));
    QCOMPARE(contents(path), after);
}

void tst_appKeys::brokenFileLeftAlone_data() {
    QTest::addColumn<QByteArray>("text");
    // Cut-off JSON, then "apps" that is not a list.
    QTest::newRow("not JSON") << QByteArray("{\"apps\": [");
    QTest::newRow("no list") << QByteArray("{\"apps\": 1}");
    // An entry whose name is empty.
    QTest::newRow("no name") << QByteArray(
        "{\"apps\": [{\"name\": \"\", \"allowed\": \"2026-01-01T00:00:00Z\", \"sha256\": "
        "\"00000000000000000000000000000000000000000000000000000000000000ff\"}]}");
    // An entry whose hash is two hex characters instead of 64.
    QTest::newRow("short hash") << QByteArray("{\"apps\": [{\"name\": \"a\", \"allowed\": "
                                              "\"2026-01-01T00:00:00Z\", \"sha256\": \"ff\"}]}");
}

// Refused, never overwritten: the apps in it are not lost to a fresh list.
void tst_appKeys::brokenFileLeftAlone() {
    QFETCH(QByteArray, text);
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/app-keys.json");
    QFile file(path);
    // The whole text must be written, or a row would test a different file.
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(text) == text.size());
    file.close();
    appKeys keys(path);
    QString error;
    // The load fails, and its error names the file's path.
    QVERIFY(!keys.load(error));
    QVERIFY(error.contains(path));
    error.clear();
    // Allowing on top of a refused file gives no key and an error, and the bytes on disk are
    // unchanged.
    QVERIFY(keys.allow(QStringLiteral("Phone"), error).isEmpty());
    QVERIFY(!error.isEmpty());
    QCOMPARE(contents(path), text);
}

// Polled every 5 s, still pending at 5 minutes, gone just after; told once.
void tst_appKeys::undecidedExpiresAfterFiveMinutes() {
    requestsFixture f;
    QSignalSpy decided(&f.requests, &appKeyRequests::decided);
    // Deadlines count from the moment of opening, kept here.
    const qint64 opened = f.clock.ms;
    const QByteArray token = f.open(QStringLiteral("Phone"));
    QVERIFY(!token.isEmpty());
    // Polls every 5000 ms while the next step stays within decideMs, so the loop ends exactly at
    // the deadline, as the next check confirms.
    while (f.clock.ms + 5000 <= opened + appKeyRequests::decideMs) {
        f.clock.ms += 5000;
        QCOMPARE(f.poll(token), appKeyRequests::answer::pending);
    }
    QCOMPARE(f.clock.ms.load(), opened + appKeyRequests::decideMs);
    QCOMPARE(f.requests.pending().size(), 1);
    // At the deadline itself the request is still pending with 0 left, so expiry is strictly after
    // decideMs.
    QCOMPARE(f.requests.pending()[0].leftMs, 0);
    // One millisecond later the poll answers gone and decided fires once, with "expired" as
    // argument 2.
    f.clock.ms += 1;
    QCOMPARE(f.poll(token), appKeyRequests::answer::gone);
    QVERIFY(f.requests.pending().isEmpty());
    QCOMPARE(decided.size(), 1);
    QCOMPARE(decided[0][2].toString(), QStringLiteral("expired"));
}

void tst_appKeys::unpolledExpiresAfterTenSeconds() {
    requestsFixture f;
    const QByteArray token = f.open(QStringLiteral("Phone"));
    // A poll exactly pollMs after opening still finds the request pending and starts its poll
    // window again.
    f.clock.ms += appKeyRequests::pollMs;
    QCOMPARE(f.poll(token), appKeyRequests::answer::pending);
    // pollMs + 1 with no poll, and sweep removes the request without any poll being needed.
    f.clock.ms += appKeyRequests::pollMs + 1;
    f.requests.sweep();
    QVERIFY(f.requests.pending().isEmpty());
    QCOMPARE(f.poll(token), appKeyRequests::answer::gone);
    // An allowed key the app does not come for goes the same way.
    f.clock.ms += appKeyRequests::rateMs;
    const QByteArray allowed = f.open(QStringLiteral("Tablet"));
    QString error;
    QCOMPARE(f.requests.decide(f.requests.pending()[0].id, true, error),
             appKeyRequests::decision::done);
    QCOMPARE(f.keys.list().size(), 1);
    // Allowed but not collected within pollMs + 1, the request is gone and the key is removed from
    // the list.
    f.clock.ms += appKeyRequests::pollMs + 1;
    QCOMPARE(f.poll(allowed), appKeyRequests::answer::gone);
    // Nobody holds it: it is not kept.
    QVERIFY(f.keys.list().isEmpty());
}

void tst_appKeys::onePerAddressEveryTenSeconds() {
    requestsFixture f;
    QVERIFY(!f.open(QStringLiteral("A")).isEmpty());
    QString error;
    QCOMPARE(f.requests.decide(f.requests.pending()[0].id, false, error),
             appKeyRequests::decision::done);
    QByteArray token;
    // One millisecond short of rateMs after A, the same address is tooSoon, while ::1 counts as
    // another address and gets in.
    f.clock.ms += appKeyRequests::rateMs - 1;
    QCOMPARE(f.requests.open(QStringLiteral("B"), QStringLiteral("127.0.0.1"), token),
             appKeyRequests::opening::tooSoon);
    QVERIFY(!f.open(QStringLiteral("B"), QStringLiteral("::1")).isEmpty());
    f.clock.ms += 1;
    QVERIFY(!f.open(QStringLiteral("C")).isEmpty());
    // A refused name does not count.
    f.clock.ms += appKeyRequests::rateMs;
    // An empty name is refused as badName, and D from the same address gets in right after, so the
    // refused try did not start that address's wait.
    QCOMPARE(f.requests.open(QString(), QStringLiteral("127.0.0.2"), token),
             appKeyRequests::opening::badName);
    QVERIFY(!f.open(QStringLiteral("D"), QStringLiteral("127.0.0.2")).isEmpty());
}

void tst_appKeys::names_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("good");
    QTest::newRow("plain") << QStringLiteral("Cura") << true;
    // 64 characters is the largest name allowed; 65 is refused.
    QTest::newRow("64") << QString(64, QLatin1Char('x')) << true;
    QTest::newRow("65") << QString(65, QLatin1Char('x')) << false;
    // The length counts characters, not encoded bytes: 64 accented letters take 128 bytes in UTF-8
    // yet pass.
    QTest::newRow("64 accented") << QString(64, QChar(0xe9)) << true;
    // Each of these characters takes two UTF-16 units, so 64 of them are 128 QChars and still
    // pass: the bound counts code points.
    QTest::newRow("64 beyond the BMP")
        << QString::fromUcs4(QVector<uint>(64, 0x1f5a8).data(), 64) << true;
    QTest::newRow("65 beyond the BMP")
        << QString::fromUcs4(QVector<uint>(65, 0x1f5a8).data(), 65) << false;
    // Empty and whitespace-only names are refused, and so are tab, line break, DEL and C1 control
    // characters anywhere in a name.
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("blank") << QStringLiteral("  ") << false;
    QTest::newRow("tab") << QStringLiteral("a\tb") << false;
    QTest::newRow("line break") << QStringLiteral("a\nb") << false;
    QTest::newRow("delete") << QStringLiteral("a\x7f") << false;
    QTest::newRow("C1") << QString(QChar(0x9b)) << false;
}

void tst_appKeys::names() {
    QFETCH(QString, name);
    QFETCH(bool, good);
    requestsFixture f;
    QByteArray token;
    // A name counts as good exactly when opening answers made.
    QCOMPARE(f.requests.open(name, QStringLiteral("127.0.0.1"), token) ==
                 appKeyRequests::opening::made,
             good);
}

void tst_appKeys::keyGivenOnce() {
    requestsFixture f;
    QSignalSpy requested(&f.requests, &appKeyRequests::requested);
    QSignalSpy decided(&f.requests, &appKeyRequests::decided);
    const QByteArray token = f.open(QStringLiteral("Phone"), QStringLiteral("192.0.2.7"));
    // The token is at least 32 bytes long.
    QVERIFY(token.size() >= 32);
    QCOMPARE(requested.size(), 1);
    const appKeyRequests::waiting w = f.requests.pending().value(0);
    QCOMPARE(w.app, QStringLiteral("Phone"));
    QCOMPARE(w.address, QStringLiteral("192.0.2.7"));
    // The id shown for the user's decision is not part of the token, so knowing it does not let
    // one poll for the key.
    QVERIFY(!token.contains(w.id.toLatin1()));
    QString error;
    QCOMPARE(f.requests.decide(w.id, true, error), appKeyRequests::decision::done);
    // The first answer wins.
    QCOMPARE(f.requests.decide(w.id, false, error), appKeyRequests::decision::unknown);
    QByteArray key;
    QCOMPARE(f.requests.poll(token, key), appKeyRequests::answer::allowed);
    QCOMPARE(f.keys.owner(key), QStringLiteral("Phone"));
    // The key is handed out on the first poll only; the next poll finds the request gone.
    QCOMPARE(f.requests.poll(token, key), appKeyRequests::answer::gone);
    QCOMPARE(decided.size(), 1);
    QCOMPARE(decided[0][2].toString(), QStringLiteral("allowed"));
}

// Clients that ask from many addresses keep room for the others only up to the bound in all.
void tst_appKeys::atMostThirtyTwoWaiting() {
    requestsFixture f;
    QList<QByteArray> tokens;
    // Each request comes from its own address, so only the overall bound, largestPending, can
    // refuse.
    for (int i = 0; i < appKeyRequests::largestPending; ++i) {
        tokens.append(f.open(QStringLiteral("App %1").arg(i), QStringLiteral("10.0.0.%1").arg(i)));
        QVERIFY(!tokens.last().isEmpty());
    }
    QByteArray token;
    // With largestPending waiting, a new client is refused as full.
    QCOMPARE(f.requests.open(QStringLiteral("Late"), QStringLiteral("10.0.0.99"), token),
             appKeyRequests::opening::full);
    // One answered makes room.
    QString error;
    // Denying one frees a place, and the late request then gets in.
    QCOMPARE(f.requests.decide(f.requests.pending()[0].id, false, error),
             appKeyRequests::decision::done);
    QVERIFY(!f.open(QStringLiteral("Late"), QStringLiteral("10.0.0.99")).isEmpty());
}

// While a client's request waits, that client asks no other, even once its rate allows; an IPv6
// client counts by its /64. Its request decided or expired, it may ask again.
void tst_appKeys::oneWaitingPerClient_data() {
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("sameClient");
    QTest::newRow("the same address") << "192.0.2.1"
                                      << "192.0.2.1" << true;
    QTest::newRow("the next IPv4 address") << "192.0.2.1"
                                           << "192.0.2.2" << false;
    QTest::newRow("in one /64") << "2001:db8:1:2::1"
                                << "2001:db8:1:2:ffff::9" << true;
    QTest::newRow("the next /64") << "2001:db8:1:2::1"
                                  << "2001:db8:1:3::1" << false;
    // An IPv4-mapped IPv6 address counts as the same client as the plain IPv4 address.
    QTest::newRow("IPv4 as mapped") << "192.0.2.1"
                                    << "::ffff:192.0.2.1" << true;
}

void tst_appKeys::oneWaitingPerClient() {
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, sameClient);
    requestsFixture f;
    const QByteArray waiting = f.open(QStringLiteral("A"), first);
    QVERIFY(!waiting.isEmpty());
    // After rateMs the rate limit no longer stops the second request; the poll keeps A alive so it
    // is still waiting.
    f.clock.advance(appKeyRequests::rateMs);
    QCOMPARE(f.poll(waiting), appKeyRequests::answer::pending);
    QByteArray token;
    // From the same client, B is refused only because A is still waiting; from another client it
    // is made.
    QCOMPARE(f.requests.open(QStringLiteral("B"), second, token),
             sameClient ? appKeyRequests::opening::waitingAlready : appKeyRequests::opening::made);
    // Unpolled, it expires, and the client may ask again.
    f.clock.advance(appKeyRequests::pollMs + 1);
    // A has gone unpolled for longer than pollMs, so it has expired and C is made for either kind
    // of client.
    QCOMPARE(f.requests.open(QStringLiteral("C"), second, token), appKeyRequests::opening::made);
}

QTEST_GUILESS_MAIN(tst_appKeys)
#include "tst_appKeys.moc"
