// SPDX-License-Identifier: GPL-3.0-or-later
#include "notify/mqttTopics.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

namespace {

// A topic level and an id of letters, digits, _ and - only: MQTT's wildcards and separators, and
// whatever Home Assistant refuses in an id, never come from a printer's serial number.
QString safeLevel(const QString &serial) {
    // Compiled once and shared by every call. Each character outside the set becomes an
    // underscore, so a serial such as "AB:12/3" gives the level "AB_12_3".
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9_-]"));
    QString level = serial;
    level.replace(unsafe, QStringLiteral("_"));
    return level;
}

// A negative value, the -1 of "not known", becomes JSON null. Any other value is stored as a
// double, because JSON numbers in Qt are doubles.
QJsonValue orNull(qint64 value) {
    return value >= 0 ? QJsonValue(double(value)) : QJsonValue(QJsonValue::Null);
}

// An empty string goes out as null rather than as "".
QJsonValue textOrNull(const QString &text) {
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

} // namespace

// node feeds the ids and the discovery topics, and root is the base of the status, state and event
// topics. The raw serial stays in the device's display name and serial_number only, never in a
// topic or an id.
mqttTopics::mqttTopics(const QString &serial, const QString &prefix, const QString &page,
                       const QString &version)
    : node(QStringLiteral("usbprint_") + safeLevel(serial)),
      root(QStringLiteral("usbprint/") + safeLevel(serial)), prefix(prefix) {
    // The one device object is embedded in every entity and trigger config, and all of them carry
    // the same identifiers. Home Assistant uses that to group them under a single device per
    // printer.
    device = {{QStringLiteral("identifiers"), QJsonArray{node}},
              {QStringLiteral("name"), QStringLiteral("USB printer %1").arg(serial)},
              {QStringLiteral("manufacturer"), QStringLiteral("usbprint")},
              {QStringLiteral("model"), QStringLiteral("USB printer 0483:5710")},
              {QStringLiteral("serial_number"), serial},
              {QStringLiteral("sw_version"), QStringLiteral("usbprint %1").arg(version)}};
    // With no page, the configuration_url key is left out entirely rather than sent empty.
    if (!page.isEmpty()) {
        device.insert(QStringLiteral("configuration_url"), page);
    }
}

// For example, root "usbprint/AB_12" and kind finished give "usbprint/AB_12/event/finished".
QString mqttTopics::event(printEvent::kind what) const {
    return root + QStringLiteral("/event/") + printEvent::nameOf(what);
}

// These fields are shared by every sensor and the binary sensor. unique_id and object_id are both
// node_key, e.g. "usbprint_AB_12_job". The availability payloads are the literal words online and
// offline, so whatever is published on status() must use exactly these words.
QJsonObject mqttTopics::entity(const QString &key, const QString &name) const {
    return {{QStringLiteral("unique_id"), node + QLatin1Char('_') + key},
            {QStringLiteral("object_id"), node + QLatin1Char('_') + key},
            {QStringLiteral("name"), name},
            {QStringLiteral("device"), device},
            {QStringLiteral("availability_topic"), status()},
            {QStringLiteral("payload_available"), QStringLiteral("online")},
            {QStringLiteral("payload_not_available"), QStringLiteral("offline")}};
}

// For example, prefix "homeassistant", component "sensor" and key "state" give
// "homeassistant/sensor/usbprint_AB_12/state/config". The body is serialised as compact JSON.
mqttTopics::message mqttTopics::config(const QString &component, const QString &key,
                                       QJsonObject body) const {
    return {QStringLiteral("%1/%2/%3/%4/config").arg(prefix, component, node, key),
            QJsonDocument(body).toJson(QJsonDocument::Compact)};
}

QList<mqttTopics::message> mqttTopics::discovery() const {
    // Every sensor reads the single state topic as JSON, and each one picks its own field out with
    // a value template.
    const auto sensor = [this](const QString &key, const QString &name, const QString &value) {
        QJsonObject body = entity(key, name);
        body.insert(QStringLiteral("state_topic"), state());
        body.insert(QStringLiteral("value_template"), value);
        return body;
    };
    // The options list names every value the state payload's state field is expected to carry.
    QJsonObject phase = sensor(QStringLiteral("state"), QStringLiteral("State"),
                               QStringLiteral("{{ value_json.state }}"));
    phase.insert(QStringLiteral("device_class"), QStringLiteral("enum"));
    phase.insert(QStringLiteral("options"),
                 QJsonArray{QStringLiteral("noPrinter"), QStringLiteral("held"),
                            QStringLiteral("sending"), QStringLiteral("paused"),
                            QStringLiteral("printing"), QStringLiteral("ready")});
    // The "or ''" in the template turns a missing or null job into an empty string.
    const QJsonObject job = sensor(QStringLiteral("job"), QStringLiteral("Job"),
                                   QStringLiteral("{{ value_json.job or '' }}"));
    // When the payload has no print object, or its secondsLeft is null, the template yields none
    // rather than a number.
    QJsonObject left = sensor(QStringLiteral("time_left"), QStringLiteral("Time left"),
                              QStringLiteral("{{ value_json.print.secondsLeft if value_json.print "
                                             "and value_json.print.secondsLeft is not none else "
                                             "none }}"));
    left.insert(QStringLiteral("device_class"), QStringLiteral("duration"));
    left.insert(QStringLiteral("unit_of_measurement"), QStringLiteral("s"));
    // endsAt is taken as Unix seconds and cast to int. It is formatted as a UTC time, because the
    // filter's last argument is false, e.g. 0 gives "1970-01-01T00:00:00+00:00".
    QJsonObject end =
        sensor(QStringLiteral("ends_at"), QStringLiteral("Print ends"),
               QStringLiteral(
                   "{{ value_json.print.endsAt | int | timestamp_custom('%Y-%m-%dT%H:%M:%S+00:00', "
                   "false) if value_json.print and value_json.print.endsAt is not none else "
                   "none }}"));
    end.insert(QStringLiteral("device_class"), QStringLiteral("timestamp"));
    // For example, sent 512 of size 2048 gives 25. A missing upload object, or a size of 0, gives
    // 0 instead of dividing by zero.
    QJsonObject upload =
        sensor(QStringLiteral("upload"), QStringLiteral("Upload"),
               QStringLiteral("{{ (100 * value_json.upload.sent / value_json.upload.size) | "
                              "round(0) if value_json.upload and value_json.upload.size else 0 "
                              "}}"));
    upload.insert(QStringLiteral("unit_of_measurement"), QStringLiteral("%"));
    // Built from entity rather than from the sensor lambda, since this template gives ON or OFF. A
    // paused job still counts as running.
    QJsonObject printing = entity(QStringLiteral("printing"), QStringLiteral("Printing"));
    printing.insert(QStringLiteral("state_topic"), state());
    printing.insert(QStringLiteral("value_template"),
                    QStringLiteral("{{ 'ON' if value_json.state in ['printing', 'paused'] else "
                                   "'OFF' }}"));
    printing.insert(QStringLiteral("device_class"), QStringLiteral("running"));

    // The six entity configs come first, then one device trigger per event kind is appended below.
    QList<message> configs{
        config(QStringLiteral("sensor"), QStringLiteral("state"), phase),
        config(QStringLiteral("sensor"), QStringLiteral("job"), job),
        config(QStringLiteral("sensor"), QStringLiteral("time_left"), left),
        config(QStringLiteral("sensor"), QStringLiteral("ends_at"), end),
        config(QStringLiteral("sensor"), QStringLiteral("upload"), upload),
        config(QStringLiteral("binary_sensor"), QStringLiteral("printing"), printing)};
    // Only these three kinds get a device trigger. disconnected and appRequest get none here.
    for (const printEvent::kind what :
         {printEvent::kind::finished, printEvent::kind::stopped, printEvent::kind::failed}) {
        const QString name = printEvent::nameOf(what);
        // The config topic's key is the event's name, e.g.
        // ".../device_automation/usbprint_AB_12/finished/config". The trigger fires on messages
        // arriving at event(what).
        QJsonObject trigger{{QStringLiteral("automation_type"), QStringLiteral("trigger")},
                            {QStringLiteral("topic"), event(what)},
                            {QStringLiteral("type"), QStringLiteral("action")},
                            {QStringLiteral("subtype"), name},
                            {QStringLiteral("device"), device},
                            {QStringLiteral("availability_topic"), status()},
                            {QStringLiteral("payload_available"), QStringLiteral("online")},
                            {QStringLiteral("payload_not_available"), QStringLiteral("offline")}};
        configs.append(config(QStringLiteral("device_automation"), name, trigger));
    }
    return configs;
}

// Serialises whatever object the caller built. The templates in discovery() read its state, job,
// print.secondsLeft, print.endsAt and upload.sent/size fields.
QByteArray mqttTopics::statePayload(const QJsonObject &state) {
    return QJsonDocument(state).toJson(QJsonDocument::Compact);
}

QByteArray mqttTopics::eventPayload(const printEvent &event) {
    QJsonObject body{{QStringLiteral("event"), printEvent::nameOf(event.what)},
                     {QStringLiteral("serial"), textOrNull(event.serial)}};
    // An app's request carries the app and its address. Every other kind carries the job, its
    // times and the reason instead.
    if (event.what == printEvent::kind::appRequest) {
        body.insert(QStringLiteral("app"), event.app);
        body.insert(QStringLiteral("address"), event.address);
    } else {
        body.insert(QStringLiteral("job"), event.job);
        // A time of -1 goes out as null, through orNull.
        body.insert(QStringLiteral("printSeconds"), orNull(event.printSeconds));
        body.insert(QStringLiteral("estimateSeconds"), orNull(event.estimateSeconds));
        // Only failed events fill in reason, so for every other kind it goes out as null.
        body.insert(QStringLiteral("reason"), textOrNull(event.reason));
    }
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}
