// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "job/jobOutcome.h"
#include "link/printerState.h"

#include <QString>

#include <functional>
#include <memory>

class jobSession;

// What the desktop is told of a job, and when: a notification when the print has finished, was
// stopped or is paused, and on every failure, all in one bubble per job; no sleep during the
// upload; the upload's progress on the launcher. It hears the job session's events; a front end
// gives only its own words for the bubble, and src/desktop knows how to reach the services.
// Every call returns at once, whatever the services do.
class jobFeedback {
public:
    struct bubble {
        QString summary;
        QString body;
    };
    // A front end's words for a state the printer reported, and for a failure.
    struct words {
        std::function<bubble(printerState::kind)> state;
        std::function<bubble(jobOutcome)> failure;
    };

    jobFeedback();
    ~jobFeedback();
    jobFeedback(const jobFeedback &) = delete;
    jobFeedback &operator=(const jobFeedback &) = delete;

    // Tells the desktop of session's job, in those words, for as long as the session lives,
    // which must not outlive this.
    void follow(jobSession &session, words say);

private:
    // A new job: its notifications open a bubble of their own.
    void jobBegan();
    // The upload is about to start: a suspend now would lose the job.
    void uploadBegan();
    void uploadProgress(int percent);
    // Whole, failed, declined or cut short: the machine may sleep, the launcher's bar goes.
    void uploadEnded();
    // A state the printer reported; told when it becomes the state, not at every poll.
    void printerReported(printerState::kind state, const QString &summary, const QString &body);
    // Every failure is told.
    void jobFailed(jobOutcome why, const QString &summary, const QString &body);

    struct services;
    std::unique_ptr<services> desktop;
    // The state last told; a failure told since makes the next state news again.
    bool stateTold = false;
    printerState::kind toldState = printerState::kind::other;
};
