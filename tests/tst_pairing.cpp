// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/net/listenSockets.h"
#include "serve/program/serveOptions.h"
#include "serve/reach/pairingCode.h"

#include <QtTest>

#include "socketAddresses.h"

#include <netinet/in.h>

// Registers both enum types with Qt's meta-type system so that addColumn and QFETCH can carry them
// as test data.
Q_DECLARE_METATYPE(pairingCode::ink)
Q_DECLARE_METATYPE(serveOptions::mode)

// What --pair prints: the addresses a browser reaches the page at, and a QR code that a real
// decoder (zbarimg) reads back from the text as a terminal shows it.
class tst_pairing : public QObject {
    Q_OBJECT
private slots:
    void scans_data();
    void scans();
    void addresses_data();
    void addresses();
    void resolvesAsTheServerBinds_data();
    void resolvesAsTheServerBinds();
    void options_data();
    void options();
    void hostNames_data();
    void hostNames();
};

namespace {

// A fixed key appended after "#key=" in every expected URL, so each row's URL is a known string;
// it also makes up part of the length of the longest QR payload in scans_data.
const QByteArray key = "0123456789abcdef0123456789abcdef";

// The text as a terminal with the given default colours shows it, one bool per pixel (dark),
// a character cell being one pixel wide and two high. Knows the colour codes qrText writes:
// 256-colour foreground and background, and the reset.
QVector<QVector<bool>> shown(const QString &text, bool darkTheme) {
    // Each text line becomes two pixel rows, so the result always has an even number of rows; the
    // split drops empty lines.
    QVector<QVector<bool>> rows;
    const QRegularExpression code(QStringLiteral("\x1b\\[([0-9;]*)m"));
    // Before any colour code, and after each reset, a cell shows the terminal's defaults: the
    // foreground is dark exactly when the theme is light.
    bool inkDark = !darkTheme; // the foreground
    bool paperDark = darkTheme;
    for (const QString &line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        QVector<bool> top;
        QVector<bool> bottom;
        int at = 0;
        while (at < line.size()) {
            const QRegularExpressionMatch match = code.match(line, at);
            // Only a code that starts exactly at the cursor is consumed. A match further along is
            // left for later, so the characters before it are drawn first.
            if (match.hasMatch() && match.capturedStart() == at) {
                const QStringList values = match.captured(1).split(QLatin1Char(';'));
                if (values == QStringList{QStringLiteral("0")}) {
                    inkDark = !darkTheme;
                    paperDark = darkTheme;
                } else {
                    // Codes are read in groups of three: selector, mode and colour index. For
                    // "38;5;16;48;5;231", i=0 sets the ink dark, and i=3 sets the paper light
                    // because its index is not 16. A trailing group shorter than three is ignored.
                    for (int i = 0; i + 2 < values.size(); i += 3) {
                        const bool dark = values[i + 2] == QLatin1String("16");
                        (values[i] == QLatin1String("38") ? inkDark : paperDark) = dark;
                    }
                }
                at = match.capturedEnd();
                continue;
            }
            // Any other character is one cell. The upper half block (U+2580) inks only the top
            // pixel, the lower half block (U+2584) only the bottom one, and the full block
            // (U+2588) both. Anything else, a space included, shows paper in both.
            const ushort c = line[at++].unicode();
            top.append(c == 0x2580 || c == 0x2588 ? inkDark : paperDark);
            bottom.append(c == 0x2584 || c == 0x2588 ? inkDark : paperDark);
        }
        rows.append(top);
        rows.append(bottom);
    }
    return rows;
}

// What zbarimg reads from the pixels drawn 4 times their size in a PGM image.
QString decoded(const QVector<QVector<bool>> &pixels, const QString &folder) {
    // Each module becomes a 4 by 4 square. A picture 3 pixels wide and 2 rows high gives the
    // header "P5 12 8 255" followed by 96 bytes.
    constexpr int scale = 4;
    const int height = pixels.size();
    // An empty picture gives a 0 by 0 image instead of calling front() on an empty vector. Every
    // row is taken to be as wide as the first.
    const int width = height ? pixels.front().size() : 0;
    QByteArray image =
        QStringLiteral("P5 %1 %2 255\n").arg(width * scale).arg(height * scale).toLatin1();
    for (const QVector<bool> &row : pixels) {
        QByteArray line;
        for (const bool dark : row) {
            // The image is binary greyscale PGM with one byte per pixel, where 0 is black and 255
            // is white. Rows run top to bottom with no padding.
            line += QByteArray(scale, dark ? '\0' : '\xff');
        }
        image += line.repeated(scale);
    }
    const QString path = folder + QStringLiteral("/code.pgm");
    QFile file(path);
    // Failures come back as text instead of aborting, so the QCOMPARE against the URL fails and
    // shows the reason.
    if (!file.open(QIODevice::WriteOnly) || file.write(image) != image.size()) {
        return QStringLiteral("cannot write %1").arg(path);
    }
    file.close();
    QProcess zbar;
    // --raw prints only the payload without a symbology prefix, and -q drops the summary. A
    // picture zbarimg cannot read gives empty output, which fails the comparison.
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), path});
    // A program that cannot start also makes waitForFinished return false, so a missing zbarimg is
    // reported through errorString.
    if (!zbar.waitForFinished(30000)) {
        return QStringLiteral("zbarimg: %1").arg(zbar.errorString());
    }
    return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

// Turns a space-separated address list into socket addresses carrying the given port, in the same
// form the code under test produces.
std::vector<sockaddr_storage> at(const QString &addresses, quint16 port) {
    std::vector<sockaddr_storage> result = socketAddresses(addresses);
    for (sockaddr_storage &one : result) {
        // Any family other than AF_INET is written as IPv6. htons stores the port in network byte
        // order, as the socket structures hold it.
        if (one.ss_family == AF_INET) {
            reinterpret_cast<sockaddr_in &>(one).sin_port = htons(port);
        } else {
            reinterpret_cast<sockaddr_in6 &>(one).sin6_port = htons(port);
        }
    }
    return result;
}

} // namespace

// The rows cover both terminal themes and both inks, plus the longest URL the server can print: a
// full IPv6 address with the highest port number.
void tst_pairing::scans_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<pairingCode::ink>("how");
    QTest::addColumn<bool>("darkTheme");
    const QString loopback = QStringLiteral("http://127.0.0.1:8765/#key=") + key;
    const QString longest =
        QStringLiteral("http://[2001:db8:ffff:ffff:ffff:ffff:ffff:ffff]:65535/#key=") + key;
    QTest::newRow("coloured, light-on-dark terminal")
        << loopback << pairingCode::ink::coloured << true;
    QTest::newRow("coloured, dark-on-light terminal")
        << loopback << pairingCode::ink::coloured << false;
    QTest::newRow("plain, light-on-dark terminal") << loopback << pairingCode::ink::plain << true;
    QTest::newRow("long IPv6 address, coloured") << longest << pairingCode::ink::coloured << false;
    QTest::newRow("long IPv6 address, plain") << longest << pairingCode::ink::plain << true;
}

void tst_pairing::scans() {
    QFETCH(QString, url);
    QFETCH(pairingCode::ink, how);
    QFETCH(bool, darkTheme);
    const QString text = pairingCode::qrText(url.toUtf8(), how);
    // An empty text would leave no pixels, and pixels.front() below would then be undefined, so
    // this is checked first.
    QVERIFY(!text.isEmpty());
    const QVector<QVector<bool>> pixels = shown(text, darkTheme);
    // The quiet zone: four light modules all round, whatever is under them.
    for (int edge = 0; edge < 4; ++edge) {
        for (int i = 0; i < pixels.size(); ++i) {
            // The row indexing assumes every row is as wide as the first, which shown guarantees
            // for well-formed output.
            QVERIFY2(!pixels[i][edge] && !pixels[i][pixels[i].size() - 1 - edge], "left, right");
        }
        for (int i = 0; i < pixels.front().size(); ++i) {
            QVERIFY2(!pixels[edge][i] && !pixels[pixels.size() - 1 - edge][i], "top, bottom");
        }
    }
    // The temporary folder, and the PGM written into it, are removed when the test function
    // returns.
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // The decoded text must equal the URL exactly once decoded() has trimmed zbarimg's trailing
    // newline.
    QCOMPARE(decoded(pixels, folder.path()), url);
}

// The rows fix the order urls returns. Each non-loopback address comes first, then the .local name
// made from the host name's first label, then loopback. With only loopback addresses there is no
// .local name, link-local addresses are left out, and an empty host name or "localhost" also gives
// no .local name.
void tst_pairing::addresses_data() {
    QTest::addColumn<QString>("listening");
    QTest::addColumn<QString>("hostName");
    QTest::addColumn<QStringList>("urls");
    const QString fragment = QStringLiteral("/#key=") + key;
    QTest::newRow("localhost: both loopback addresses, no host name")
        << "127.0.0.1 ::1"
        << "box" << QStringList{"http://127.0.0.1:8765" + fragment, "http://[::1]:8765" + fragment};
    QTest::newRow("an address beyond loopback, then the .local name")
        << "192.0.2.10"
        << "box"
        << QStringList{"http://192.0.2.10:8765" + fragment, "http://box.local:8765" + fragment};
    QTest::newRow("a dotted host name: its first label")
        << "2001:db8::10"
        << "box.example.org"
        << QStringList{"http://[2001:db8::10]:8765" + fragment, "http://box.local:8765" + fragment};
    QTest::newRow("an interface: loopback last, link-local left out")
        << "127.0.0.1 fe80::1 192.0.2.10"
        << "box"
        << QStringList{"http://192.0.2.10:8765" + fragment, "http://box.local:8765" + fragment,
                       "http://127.0.0.1:8765" + fragment};
    QTest::newRow("no host name") << "192.0.2.10"
                                  << "" << QStringList{"http://192.0.2.10:8765" + fragment};
    QTest::newRow("a host named localhost")
        << "192.0.2.10"
        << "localhost" << QStringList{"http://192.0.2.10:8765" + fragment};
}

void tst_pairing::addresses() {
    QFETCH(QString, listening);
    QFETCH(QString, hostName);
    QFETCH(QStringList, urls);
    // Every row listens on port 8765, which appears in each expected URL.
    QCOMPARE(pairingCode::urls(at(listening, 8765), hostName, key), urls);
}

// The addresses column lists what resolve must return, and an empty value means it must fail. The
// TEST-NET-2 address and the interface name are ones this machine does not have.
void tst_pairing::resolvesAsTheServerBinds_data() {
    QTest::addColumn<QString>("listen");
    QTest::addColumn<QString>("addresses");
    QTest::newRow("the default") << "localhost"
                                 << "127.0.0.1 ::1";
    QTest::newRow("IPv4 loopback") << "127.0.0.1"
                                   << "127.0.0.1";
    QTest::newRow("the IPv4 wildcard") << "0.0.0.0"
                                       << "0.0.0.0";
    QTest::newRow("TEST-NET-2, not this machine's") << "198.51.100.7"
                                                    << "";
    QTest::newRow("no such interface") << "nosuch0"
                                       << "";
}

// resolve names what open binds, fails as open fails, and works while a server holds the port.
void tst_pairing::resolvesAsTheServerBinds() {
    QFETCH(QString, listen);
    QFETCH(QString, addresses);
    listenSockets running;
    QString error;
    // Port 0 lets the system pick a free port. It is read back from the first bound address, which
    // is IPv4 because the socket was opened on 127.0.0.1.
    QVERIFY2(running.open(QStringLiteral("127.0.0.1"), 0, error), qPrintable(error));
    const quint16 port =
        ntohs(reinterpret_cast<const sockaddr_in &>(running.addresses().front()).sin_port);

    QString resolveError;
    // Resolving at the port the running server already holds shows that resolve does not need the
    // port to be free.
    const std::vector<sockaddr_storage> resolved =
        listenSockets::resolve(listen, port, resolveError);
    QStringList got;
    for (const sockaddr_storage &one : resolved) {
        // Addresses are compared as URLs, which carry family, address and port, so a difference in
        // any of them shows in the failure message.
        got.append(listenSockets::url(one));
    }
    QStringList want;
    for (const sockaddr_storage &one : at(addresses, port)) {
        want.append(listenSockets::url(one));
    }
    QCOMPARE(got, want);

    // Only the failing rows try to open. Open must fail as well, with exactly the message resolve
    // gave.
    if (resolved.empty()) {
        listenSockets server;
        QString openError;
        QVERIFY(!server.open(listen, port, openError));
        QCOMPARE(resolveError, openError);
    }
}

// The port column is compared as int. Rows expected to be invalid carry an empty listen and port
// 0, and these are never checked.
void tst_pairing::options_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<serveOptions::mode>("what");
    QTest::addColumn<QString>("listen");
    QTest::addColumn<int>("port");
    // Without --listen or --port, parse falls back to localhost and 8765.
    QTest::newRow("alone") << QStringList{"--pair"} << serveOptions::mode::pair << "localhost"
                           << 8765;
    QTest::newRow("with --listen and --port")
        << QStringList{"--pair", "--listen", "0.0.0.0", "--port", "9000"}
        << serveOptions::mode::pair << "0.0.0.0" << 9000;
    QTest::newRow("--printer is the server's")
        << QStringList{"--pair", "--printer", "1"} << serveOptions::mode::invalid << "" << 0;
    QTest::newRow("with --show-key")
        << QStringList{"--pair", "--show-key"} << serveOptions::mode::invalid << "" << 0;
    QTest::newRow("a bad port") << QStringList{"--pair", "--port", "0"}
                                << serveOptions::mode::invalid << "" << 0;
}

void tst_pairing::options() {
    QFETCH(QStringList, arguments);
    QFETCH(serveOptions::mode, what);
    QFETCH(QString, listen);
    QFETCH(int, port);
    // parse takes the whole argument list, so the program name goes first, as argv[0] would.
    const serveOptions options =
        serveOptions::parse(QStringList{QStringLiteral("usbprint-serve")} + arguments);
    QCOMPARE(options.what, what);
    if (what == serveOptions::mode::invalid) {
        // Every refusal must come with a message.
        QVERIFY(!options.error.isEmpty());
    } else {
        QCOMPARE(options.listen, listen);
        QCOMPARE(int(options.port), port);
    }
}

// --host-name: repeatable, a name alone as a Host header carries it before its port.
void tst_pairing::hostNames_data() {
    QTest::addColumn<QStringList>("arguments");
    // Refused rows also expect no host names to be kept.
    QTest::addColumn<QStringList>("names"); // empty: refused
    QTest::newRow("one") << QStringList{"--host-name", "printer.example"}
                         << QStringList{"printer.example"};
    // Names are kept lower-cased, so "Printer.Example" becomes "printer.example". Repeated options
    // add names in the order given.
    QTest::newRow("two, in any case")
        << QStringList{"--host-name", "Printer.Example", "--host-name", "proxy.lan"}
        << QStringList{"printer.example", "proxy.lan"};
    QTest::newRow("with a port") << QStringList{"--host-name", "printer.example:80"}
                                 << QStringList{};
    QTest::newRow("a URL") << QStringList{"--host-name", "http://printer.example/"}
                           << QStringList{};
    QTest::newRow("with a path") << QStringList{"--host-name", "printer.example/x"}
                                 << QStringList{};
    QTest::newRow("with user info")
        << QStringList{"--host-name", "a@printer.example"} << QStringList{};
    QTest::newRow("empty") << QStringList{"--host-name", ""} << QStringList{};
    // --host-name belongs to the server mode alone, so combining it with --pair refuses the whole
    // command line.
    QTest::newRow("not for --pair")
        << QStringList{"--pair", "--host-name", "printer.example"} << QStringList{};
}

void tst_pairing::hostNames() {
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, names);
    const serveOptions options =
        serveOptions::parse(QStringList{QStringLiteral("usbprint-serve")} + arguments);
    // Without --pair the accepted mode is serve, so an accepted row must give serve and a refused
    // one invalid.
    QCOMPARE(options.what,
             names.isEmpty() ? serveOptions::mode::invalid : serveOptions::mode::serve);
    QCOMPARE(options.hostNames, names);
    // An error message comes with a refusal, and only with one.
    QCOMPARE(options.error.isEmpty(), !names.isEmpty());
}

// Runs the slots under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(tst_pairing)
#include "tst_pairing.moc"
