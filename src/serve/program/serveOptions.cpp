// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/program/serveOptions.h"

#include <QCommandLineParser>
#include <QUrl>

namespace {

// The parser and all its options are built together, once for each call to parse, so the option
// objects the checks refer to are the ones the parser knows.
struct parserSetup {
    QCommandLineParser parser;
    QCommandLineOption listen{QStringLiteral("listen"),
                              QStringLiteral("An address, localhost or an interface to listen on "
                                             "(default localhost)."),
                              QStringLiteral("ADDRESS")};
    QCommandLineOption port{
        QStringLiteral("port"),
        QStringLiteral("The TCP port (default %1).").arg(serveOptions::defaultPort),
        QStringLiteral("PORT")};
    QCommandLineOption printer{QStringLiteral("printer"),
                               QStringLiteral("The printer: an index or a serial number, as "
                                              "`usbprint-send --list` shows them (default 0)."),
                               QStringLiteral("N|SERIAL")};
    QCommandLineOption hostName{QStringLiteral("host-name"),
                                QStringLiteral("Another name that clients reach the server by: "
                                               "a DNS name or a proxy in front (repeatable)."),
                                QStringLiteral("NAME")};
    QCommandLineOption showKey{QStringLiteral("show-key"),
                               QStringLiteral("Print the API key (making it when missing).")};
    QCommandLineOption pair{QStringLiteral("pair"),
                            QStringLiteral("Print the page's addresses with the API key, and as a "
                                           "QR code.")};
    QCommandLineOption keys{QStringLiteral("keys"),
                            QStringLiteral("List the apps that have a key of their own.")};
    QCommandLineOption revoke{QStringLiteral("revoke"),
                              QStringLiteral("Take the key of the app named NAME away."),
                              QStringLiteral("NAME")};
    QCommandLineOption notify{QStringLiteral("notify"),
                              QStringLiteral("An Apprise configuration file for the messages."),
                              QStringLiteral("CONFIG")};
    QCommandLineOption mqtt{QStringLiteral("mqtt"), QStringLiteral("The MQTT broker."),
                            QStringLiteral("URL")};
    QCommandLineOption mqttCa{QStringLiteral("mqtt-ca"),
                              QStringLiteral("The CA file for an mqtts:// broker."),
                              QStringLiteral("FILE")};
    QCommandLineOption mqttPrefix{QStringLiteral("mqtt-discovery-prefix"),
                                  QStringLiteral("Home Assistant's discovery prefix."),
                                  QStringLiteral("PREFIX")};
    QCommandLineOption help{QStringLiteral("help"), QStringLiteral("Show this text.")};
    QCommandLineOption version{QStringLiteral("version"), QStringLiteral("Show the version.")};

    parserSetup() {
        // With this mode a single-dash word such as -listen is read as the long option --listen.
        parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        parser.addOptions({listen, port, printer, hostName, showKey, pair, keys, revoke, notify,
                           mqtt, mqttCa, mqttPrefix, help, version});
    }
};

} // namespace

// The result starts as mode::invalid, and every early return leaves it so with error set. The
// checks run in a fixed order: parse errors, positional arguments, help, version, repeated
// options, the key-only modes, --pair conflicts, then each value.
serveOptions serveOptions::parse(const QStringList &arguments) {
    serveOptions result;
    parserSetup setup;
    QCommandLineParser &parser = setup.parser;
    // The parser fails on an unknown option or on an option that is missing its value.
    if (!parser.parse(arguments)) {
        result.error = parser.errorText();
        return result;
    }
    if (!parser.positionalArguments().isEmpty()) {
        result.error =
            QStringLiteral("unexpected argument %1").arg(parser.positionalArguments()[0]);
        return result;
    }
    // Help is checked before every other rule, so "--help --port 0" still shows the help; version
    // comes next.
    if (parser.isSet(setup.help)) {
        result.what = mode::help;
        return result;
    }
    if (parser.isSet(setup.version)) {
        result.what = mode::version;
        return result;
    }
    // Each of these options takes one value, so giving it twice is an error instead of the last
    // one winning. --host-name is left out because it may be repeated, and the flags are left out
    // because they carry no values.
    for (const QCommandLineOption *option :
         {&setup.listen, &setup.port, &setup.printer, &setup.revoke, &setup.notify, &setup.mqtt,
          &setup.mqttCa, &setup.mqttPrefix}) {
        if (parser.values(*option).size() > 1) {
            result.error = QStringLiteral("--%1 is given twice").arg(option->names()[0]);
            return result;
        }
    }
    // Each of these works on the keys alone.
    const struct {
        const QCommandLineOption &option;
        mode what;
    } alone[] = {
        {setup.showKey, mode::showKey}, {setup.keys, mode::keys}, {setup.revoke, mode::revoke}};
    // The table is read in order, but because each mode refuses every other option, two of these
    // modes together always end in an error.
    for (const auto &one : alone) {
        if (!parser.isSet(one.option)) {
            continue;
        }
        // optionNames lists each option as many times as it was given. "--revoke app" gives one
        // name and 0 others; "--keys --keys" gives two names and is refused.
        const int others = int(parser.optionNames().size()) - 1;
        if (others > 0) {
            result.error = QStringLiteral("--%1 takes no other option").arg(one.option.names()[0]);
            return result;
        }
        result.what = one.what;
        // The revoke value is read for every key-only mode; for --show-key and --keys it is empty
        // and unused.
        result.app = parser.value(setup.revoke);
        // An empty name, as in --revoke=, is refused.
        if (one.what == mode::revoke && result.app.isEmpty()) {
            result.error = QStringLiteral("--revoke wants the name of an app");
            return result;
        }
        return result;
    }
    // --pair refuses only --printer and --host-name here; every other option was checked above.
    if (parser.isSet(setup.pair) && (parser.isSet(setup.printer) || parser.isSet(setup.hostName))) {
        result.error = QStringLiteral("--pair takes --listen and --port alone");
        return result;
    }
    if (parser.isSet(setup.listen)) {
        result.listen = parser.value(setup.listen);
        if (result.listen.isEmpty()) {
            result.error = QStringLiteral("--listen wants an address");
            return result;
        }
    }
    if (parser.isSet(setup.port)) {
        bool ok = false;
        // The port must be decimal. "8080" gives 8080, while "0", "65536", "80a" and "-1" are all
        // refused, and the text given is quoted in the error.
        const uint port = parser.value(setup.port).toUInt(&ok, 10);
        if (!ok || port == 0 || port > 65535) {
            result.error = QStringLiteral("--port wants a number from 1 to 65535, not \"%1\"")
                               .arg(parser.value(setup.port));
            return result;
        }
        result.port = quint16(port);
    }
    // Without --printer the value is empty, which means the first printer.
    result.printer = parser.value(setup.printer);
    if (parser.isSet(setup.printer) && result.printer.isEmpty()) {
        result.error = QStringLiteral("--printer wants an index or a serial number");
        return result;
    }
    for (const QString &name : parser.values(setup.hostName)) {
        // A name alone, as a Host header carries it before its port.
        const QUrl url(QStringLiteral("http://") + name, QUrl::StrictMode);
        if (name.isEmpty() || !url.isValid() || url.host().isEmpty() || url.port() != -1 ||
            !url.userInfo().isEmpty() || !url.path().isEmpty() || url.hasQuery() ||
            url.hasFragment()) {
            result.error = QStringLiteral("--host-name wants a host name, not \"%1\"").arg(name);
            return result;
        }
        result.hostNames.append(url.host());
    }
    // Options that were not given read as empty, which for --notify means the default file and for
    // --mqtt means no broker.
    result.notify = parser.value(setup.notify);
    result.mqtt = parser.value(setup.mqtt);
    result.mqttCa = parser.value(setup.mqttCa);
    // The prefix keeps its "homeassistant" default unless --mqtt-discovery-prefix is given.
    if (parser.isSet(setup.mqttPrefix)) {
        result.mqttPrefix = parser.value(setup.mqttPrefix);
    }
    // The entries refer to the fields just read, so an option given with an empty value, as in
    // --mqtt=, is refused by name.
    const struct {
        const QCommandLineOption &option;
        const QString &value;
    } wanted[] = {{setup.notify, result.notify},
                  {setup.mqtt, result.mqtt},
                  {setup.mqttCa, result.mqttCa},
                  {setup.mqttPrefix, result.mqttPrefix}};
    for (const auto &one : wanted) {
        if (parser.isSet(one.option) && one.value.isEmpty()) {
            result.error = QStringLiteral("--%1 wants a value").arg(one.option.names()[0]);
            return result;
        }
    }
    // '#' and '+' are MQTT topic wildcards. The prefix is only checked when a broker is given.
    if (!result.mqtt.isEmpty() && (result.mqttPrefix.contains(QLatin1Char('#')) ||
                                   result.mqttPrefix.contains(QLatin1Char('+')))) {
        result.error = QStringLiteral("--mqtt-discovery-prefix takes no MQTT wildcard");
        return result;
    }
    // Only the two modes that remain are reached here: --pair if it was set, otherwise serve.
    result.what = parser.isSet(setup.pair) ? mode::pair : mode::serve;
    return result;
}

// arg replaces every "%1" in the text, so the default port fills both the --port line and the
// slicer's example address.
QString serveOptions::helpText() {
    return QStringLiteral(
               "Usage:\n"
               "  usbprint-serve [--listen ADDRESS] [--port PORT] [--printer N|SERIAL]\n"
               "                 [--host-name NAME]...\n"
               "                 [--notify CONFIG] [--mqtt URL [--mqtt-ca FILE]\n"
               "                 [--mqtt-discovery-prefix PREFIX]]\n"
               "  usbprint-serve --show-key\n"
               "  usbprint-serve --keys | --revoke NAME\n"
               "  usbprint-serve --pair [--listen ADDRESS] [--port PORT]\n"
               "  usbprint-serve --help | --version\n"
               "\n"
               "A print host on this machine for slicers: it speaks the part of the OctoPrint\n"
               "REST API that their \"Send to printer\" button uses, stores each uploaded job in\n"
               "$XDG_DATA_HOME/usbprint/jobs and sends it to the USB printer (0483:5710).\n"
               "\n"
               "  --listen ADDRESS  where to listen: an IPv4 or IPv6 address of this machine,\n"
               "                    localhost (127.0.0.1 and ::1, the default) or an\n"
               "                    interface's name (all its addresses); an IPv4 address\n"
               "                    takes IPv4 alone, an IPv6 one IPv6 alone, 0.0.0.0 every\n"
               "                    IPv4 address, :: every address of both. Beyond loopback\n"
               "                    the API key is the only guard, over plain HTTP, and the\n"
               "                    server is advertised on the network through Avahi\n"
               "  --port PORT       the TCP port (default %1)\n"
               "  --printer N|SERIAL  the printer: its index or serial number, as\n"
               "                    `usbprint-send --list` shows them (default: the first one)\n"
               "  --host-name NAME  answer requests for NAME too: a DNS name of this machine or\n"
               "                    a proxy's in front of it (repeatable). Without it a\n"
               "                    request must name localhost or a loopback address, and\n"
               "                    beyond loopback also an address of this machine, its\n"
               "                    host name or its .local name; any other Host gets 403\n"
               "  --notify CONFIG   an Apprise configuration file (YAML or TEXT, mode 600):\n"
               "                    each job's end and each app's request run `apprise\n"
               "                    --tag EVENT` with it; default\n"
               "                    $XDG_CONFIG_HOME/usbprint/notify.yml when it exists\n"
               "  --mqtt URL        publish the printer to the MQTT broker mqtt://HOST[:PORT]\n"
               "                    or mqtts://HOST[:PORT], with Home Assistant's discovery;\n"
               "                    USER:PASSWORD from $XDG_CONFIG_HOME/usbprint/\n"
               "                    mqtt-credentials (mode 600) when it exists\n"
               "  --mqtt-ca FILE    the CA certificates for mqtts (default: the system's)\n"
               "  --mqtt-discovery-prefix PREFIX  Home Assistant's discovery prefix\n"
               "                    (default homeassistant)\n"
               "  --show-key        print the API key alone (making it when missing) and exit\n"
               "  --pair            print the browser page's address for each address the\n"
               "                    server would listen on, with the API key in it (making\n"
               "                    the key when missing), and the first as a QR code for a\n"
               "                    phone; it starts no server. The key is a secret: keep\n"
               "                    this output to the terminal\n"
               "  --keys            list the apps that have a key of their own: each name, when\n"
               "                    it was allowed and when it last used it; never a key\n"
               "  --revoke NAME     take the key of the app NAME away; a running server\n"
               "                    refuses it within 2 s\n"
               "  --help            show this text\n"
               "  --version         show the version\n"
               "\n"
               "In the slicer: host type OctoPrint, address http://127.0.0.1:%1, and the key from\n"
               "`usbprint-serve --show-key` (kept in $XDG_CONFIG_HOME/usbprint/api-key). One "
               "server\n"
               "drives one printer: run one per printer, each with its own --port and --printer.\n"
               "One line per request goes to standard error. SIGINT, SIGTERM and SIGHUP stop the\n"
               "server: an upload to the printer ends as a closed window ends it, and the exit\n"
               "code is 0. It exits 1 on a usage error, 2 when it cannot listen or keep its key,\n"
               "or when the Apprise configuration or the MQTT credentials can be read by others.\n")
        .arg(defaultPort);
}
