// SPDX-License-Identifier: GPL-3.0-or-later
#include "job/jobFeedback.h"

#include "desktop/desktopBus.h"
#include "desktop/desktopNotifier.h"
#include "desktop/launcherProgress.h"
#include "desktop/sleepGuard.h"
#include "job/jobSession.h"

#include <QElapsedTimer>

namespace {

// More often shows nothing more, and every update costs the upload a wake-up.
constexpr qint64 launcherIntervalMs = 100;

// Causes at the printer's end are shown as device errors, and the rest as transfer errors.
bool isDeviceCause(jobOutcome why) {
    return why == jobOutcome::noPrinter || why == jobOutcome::printerRefused ||
           why == jobOutcome::printerBusy || why == jobOutcome::contactLost;
}

} // namespace

struct jobFeedback::services {
    // Declared first, so the bus is made before the services that take it and destroyed after
    // them.
    desktopBus bus;
    desktopNotifier notifier{bus};
    sleepGuard sleepLock{bus};
    launcherProgress launcher{bus};
    QElapsedTimer uploadClock;
    // -1: nothing shown on the launcher yet in this upload.
    qint64 launcherToldMs = -1;
};

jobFeedback::jobFeedback() : desktop(std::make_unique<services>()) {}

jobFeedback::~jobFeedback() = default;

void jobFeedback::follow(jobSession &session, words say) {
    // Each connection has the session as its context, so it ends when the session goes. this is
    // captured raw, which is why the session must not outlive it.
    QObject::connect(&session, &jobSession::began, &session, [this] { jobBegan(); });
    QObject::connect(&session, &jobSession::uploadOpened, &session, [this] { uploadBegan(); });
    QObject::connect(&session, &jobSession::progress, &session,
                     [this](int percent) { uploadProgress(percent); });
    QObject::connect(&session, &jobSession::uploadClosed, &session, [this] { uploadEnded(); });
    QObject::connect(&session, &jobSession::stateReported, &session,
                     [this, say](const printerState &state) {
                         using kind = printerState::kind;
                         // Words are asked of the front end only for the three states that are
                         // told.
                         if (state.what() == kind::finished || state.what() == kind::stopped ||
                             state.what() == kind::paused) {
                             const bubble told = say.state(state.what());
                             printerReported(state.what(), told.summary, told.body);
                         }
                     });
    QObject::connect(&session, &jobSession::failed, &session, [this, say](jobOutcome why) {
        const bubble told = say.failure(why);
        jobFailed(why, told.summary, told.body);
    });
}

void jobFeedback::jobBegan() {
    desktop->notifier.beginJob();
    // A new job starts with nothing told, so its first finished, stopped or paused state is shown.
    stateTold = false;
}

void jobFeedback::uploadBegan() {
    desktop->sleepLock.hold();
    desktop->uploadClock.start();
    // Forgetting the last update makes the first progress of this upload show at once.
    desktop->launcherToldMs = -1;
}

void jobFeedback::uploadProgress(int percent) {
    // A clock that was never started counts as time 0.
    const qint64 now = desktop->uploadClock.isValid() ? desktop->uploadClock.elapsed() : 0;
    // At most one update every 100 ms, except the first and any at 100, so the bar never stalls
    // short of full. For example, reports at 0, 40, 90 and 130 ms send at 0 and 130.
    if (desktop->launcherToldMs < 0 || now - desktop->launcherToldMs >= launcherIntervalMs ||
        percent >= 100) {
        desktop->launcherToldMs = now;
        // Out-of-range percents are clamped to 0 to 100 before becoming a fraction.
        desktop->launcher.setProgress(qBound(0, percent, 100) / 100.0);
    }
}

void jobFeedback::uploadEnded() {
    desktop->sleepLock.release();
    desktop->launcher.finish();
}

void jobFeedback::printerReported(printerState::kind state, const QString &summary,
                                  const QString &body) {
    using kind = printerState::kind;
    if (state != kind::finished && state != kind::stopped && state != kind::paused) {
        return;
    }
    // Repeated polls of the same state are told once. A different state, such as paused then
    // finished, is told again.
    if (stateTold && state == toldState) {
        return;
    }
    stateTold = true;
    toldState = state;
    using category = desktopNotifier::Category;
    // finished is a completed transfer, paused a device error, and stopped a transfer error.
    const category how = state == kind::finished ? category::TransferComplete
                         : state == kind::paused ? category::DeviceError
                                                 : category::TransferError;
    // A paused print waits for the user at the printer.
    desktop->notifier.notify(summary, body, how, state == kind::paused);
}

void jobFeedback::jobFailed(jobOutcome why, const QString &summary, const QString &body) {
    // A state reported after a failure is shown even if it repeats the one told before.
    stateTold = false;
    using category = desktopNotifier::Category;
    desktop->notifier.notify(
        summary, body, isDeviceCause(why) ? category::DeviceError : category::TransferError, false);
}
