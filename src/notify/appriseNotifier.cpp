// SPDX-License-Identifier: GPL-3.0-or-later
#include "notify/appriseNotifier.h"

#include "link/printThumbnail.h"
#include "notify/appriseMessage.h"
#include "notify/secretFile.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QTimer>

#include <memory>

// The configuration path is made absolute once, so the child gets the same file whatever its
// working directory is.
appriseNotifier::appriseNotifier(const QString &config, int deadline, const QString &program,
                                 QObject *parent)
    : QObject(parent), config(QFileInfo(config).absoluteFilePath()), deadline(deadline),
      program(program) {}

appriseNotifier::~appriseNotifier() {
    // Runs are children of this object. They are disconnected first, so their finished handlers
    // cannot emit trouble or idle from a notifier being destroyed. Each run then gets up to one
    // second to die.
    for (QProcess *run : findChildren<QProcess *>()) {
        run->disconnect(this);
        run->kill();
        run->waitForFinished(1000);
    }
}

QString appriseNotifier::defaultConfig() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/usbprint/notify.yml");
}

bool appriseNotifier::configFor(const QString &given, QString &path, QString &error) {
    // An empty given path falls back to the default only when that file exists. Otherwise path
    // stays empty and true is returned, which means no configuration at all.
    path = given.isEmpty() && QFileInfo::exists(defaultConfig()) ? defaultConfig() : given;
    return path.isEmpty() ||
           secretFile::check(path, QStringLiteral("the Apprise configuration"), error);
}

void appriseNotifier::tell(const printEvent &event) {
    const appriseMessage message = appriseMessage::of(event);
    // The run is parented to this object so the destructor can find it. The picture file and the
    // timer are parented to the run, so they go away with it at deleteLater.
    auto *run = new QProcess(this);
    // The slicer's picture, for the services that show one; it lives as long as the run.
    QString attach;
    if (event.what == printEvent::kind::finished && !event.jobFile.isEmpty()) {
        const printThumbnail picture = readPrintThumbnail(event.jobFile);
        if (!picture.image.isEmpty()) {
            // Any type other than PNG is given a .jpg name.
            const bool png = thumbnailType(picture.image) == "image/png";
            auto *file =
                new QTemporaryFile(QStandardPaths::writableLocation(QStandardPaths::TempLocation) +
                                       (png ? QStringLiteral("/usbprint-XXXXXX.png")
                                            : QStringLiteral("/usbprint-XXXXXX.jpg")),
                                   run);
            // If opening, writing or flushing fails, attach stays empty and the message is sent
            // without a picture.
            if (file->open() && file->write(picture.image) == picture.image.size() &&
                file->flush()) {
                attach = file->fileName();
            }
        }
    }
    // What Apprise says may name the services' addresses: it goes nowhere.
    run->setStandardOutputFile(QProcess::nullDevice());
    run->setStandardErrorFile(QProcess::nullDevice());
    run->setStandardInputFile(QProcess::nullDevice());
    auto *timer = new QTimer(run);
    timer->setSingleShot(true);
    // The flag is shared by the timeout and finished handlers. After a timeout the kill ends the
    // run abnormally, and the flag keeps finished from logging a second line for the same run.
    auto over = std::make_shared<bool>(false);
    const QString tag = message.tag;
    connect(timer, &QTimer::timeout, run, [this, run, tag, over] {
        *over = true;
        emit trouble(QStringLiteral("the %1 message was not sent: apprise did not finish "
                                    "within %2 s")
                         .arg(tag)
                         .arg(deadline / 1000.0));
        run->kill();
    });
    // Each run reaches done exactly once: a run that fails to start emits no finished, and a run
    // that started ends through finished.
    const auto done = [this, run] {
        run->deleteLater();
        if (--runs == 0) {
            emit idle();
        }
    };
    connect(run, &QProcess::errorOccurred, this, [this, run, tag, done](QProcess::ProcessError e) {
        // Other errors are not handled here; a run that started always ends through the finished
        // handler below.
        if (e == QProcess::FailedToStart) {
            emit trouble(QStringLiteral("the %1 message was not sent: cannot run %2 (%3); "
                                        "install apprise")
                             .arg(tag, program, run->errorString()));
            done();
        }
    });
    connect(run, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            [this, tag, over, done, timer](int code, QProcess::ExitStatus status) {
                timer->stop();
                if (!*over && (status != QProcess::NormalExit || code != 0)) {
                    emit trouble(QStringLiteral("the %1 message was not sent to every service: "
                                                "apprise ended with status %2; check the "
                                                "services in %3")
                                     .arg(tag)
                                     .arg(status == QProcess::NormalExit ? code : -1)
                                     .arg(config));
                }
                done();
            });
    // The count goes up before start, so a failed start reported during start() decrements a count
    // that already includes this run. The timer also starts first, so the deadline covers the
    // whole run.
    ++runs;
    timer->start(deadline);
    run->start(program, message.arguments(config, attach));
}
