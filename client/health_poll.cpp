/*
 * Polls the driver from the UI loop. Once a second it probes the connection and reads health.
 * Then, on separate timers, it reads state, input level and training progress, all of which slow
 * to every two seconds or stop while the window is minimised or hidden to the tray. Fields guarded
 * by stateMutex are written and copied under it. Each call ends by setting the tray glyph and the
 * health banner from those snapshots.
 */
#include "client/notices.h"
#include "client/quorin_app.h"
#include "client/tray.h"
#include "logging/log_escape.h"
#include "logging/logger.h"

namespace quorin::apps {

namespace {

constexpr std::chrono::milliseconds healthProbeInterval{1000};
constexpr std::chrono::milliseconds statePollInterval{500};
constexpr std::chrono::milliseconds levelPollInterval{200};
// While in the background, the state and level polls both use this interval and training polls
// stop.
constexpr std::chrono::milliseconds backgroundPollInterval{2000};
constexpr std::chrono::seconds profileSavedShownFor{3};

}  // namespace

void QuorinApp::pollDriverHealth() {
    // Without a driver client nothing is polled, and neither the tray glyph nor the banner is
    // updated.
    if (!driverClient) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // A minimised window or one hidden to the tray counts as background.
    const bool background = (hwnd != nullptr && IsIconic(hwnd)) || hiddenToTray;

    if (now - lastHealthProbe >= healthProbeInterval) {
        lastHealthProbe = now;
        // An already connected client counts as Connected with no new connect attempt.
        const steamvr::ConnectResult result =
            driverClient->isConnected() ? steamvr::ConnectResult::Connected : driverClient->connect();
        switch (result) {
        case steamvr::ConnectResult::Connected:
            driverLoaded = true;
            steamvrRunning = true;
            break;
        // A timeout leaves driverLoaded and the other indicators as they were, so a slow reply
        // does not change them.
        case steamvr::ConnectResult::Timeout:
            common::debug("pollDriverHealth: Timeout (keeping prior indicator state)");
            break;
        // A refused connection or any other result clears all four indicator flags.
        case steamvr::ConnectResult::NotFound:
        default:
            driverLoaded = false;
            steamvrRunning = false;
            driverAudioEnabled = false;
            driverTrainingActive = false;
            common::debug(result == steamvr::ConnectResult::NotFound ? "pollDriverHealth: NotFound (ECONNREFUSED)"
                                                                      : "pollDriverHealth: OtherError (treating as red)");
            break;
        }

        if (driverLoaded) {
            if (const std::optional<steamvr::HealthStatus> health = driverClient->getHealth()) {
                driverAudioEnabled = health->driverAudioEnabled;
                driverTrainingActive = health->driverTrainingActive;
                // versionChecked limits the comparison to the first successful health read; later
                // reads leave versionBanner as it is.
                if (!versionChecked) {
                    versionChecked = true;
                    versionBanner = computeVersionBanner(clientVersion(), health->driverVersion);
                    if (versionBanner) {
                        common::warn("driver version '", common::escapeForLog(health->driverVersion),
                                     "' does not match client '", clientVersion(),
                                     "' (Phase 10 / INST-09 / D-20 -- pill is warn-only)");
                    }
                }
            }
        }
    }

    if (driverLoaded) {
        // The state is read every 500 ms when shown and every 2000 ms in the background; a failed
        // read keeps the previous values.
        if (now - lastStatePoll >= (background ? backgroundPollInterval : statePollInterval)) {
            lastStatePoll = now;
            if (std::optional<steamvr::DriverState> state = driverClient->getState()) {
                // The four fields are moved in under stateMutex, so the snapshot taken below sees
                // all of them from the same read.
                std::lock_guard<std::mutex> lock(stateMutex);
                detectionState = std::move(state->detectionState);
                lastTriggerTime = state->lastTriggerAt;
                driverLastError = std::move(state->lastError);
                audioStatus = std::move(state->audioDeviceState);
            }
        }

        if (now - lastLevelPoll >= (background ? backgroundPollInterval : levelPollInterval)) {
            lastLevelPoll = now;
            if (const std::optional<steamvr::TelemetryLevel> level = driverClient->getTelemetryLevel()) {
                inputLevelDb = level->dbfs;
                inputLevelNormalized = level->rmsNormalized;
            }
        }

        // A failed progress read ends the shown run. A "finalized" run marks the profile loaded
        // and shows "Profile saved" for three seconds.
        if (!background && trainingUi.active && now - lastTrainingPoll >= trainingPollInterval) {
            lastTrainingPoll = now;
            std::optional<steamvr::TrainingProgress> progress = driverClient->getTrainingProgress();
            if (!progress) {
                trainingUi.active = false;
            } else {
                trainingUi.progress = std::move(*progress);
                if (trainingUi.progress.state == "finalized") {
                    trainingUi.active = false;
                    profileLoaded = true;
                    trainingUi.statusMessage = "Profile saved";
                    trainingUi.statusUntil = now + profileSavedShownFor;
                } else if (!trainingScreenShows(trainingUi.progress.state)) {
                    // A run reported as "idle" (a timeout, a refused start) or in a state the
                    // screen does not draw would otherwise hide Train Pattern for good.
                    trainingUi.active = false;
                }
            }
        }

        // While the driver reports a run the UI is not showing, progress is fetched on every call
        // until a drawable one is adopted. lastTrainingPoll is reset so that the next regular poll
        // waits a full interval.
        if (!background && !trainingUi.active && driverTrainingActive) {
            std::optional<steamvr::TrainingProgress> progress = driverClient->getTrainingProgress();
            // Only a run the screen can draw is adopted: adopting any other would bring back a
            // shown run with nothing drawn for it and no Train Pattern.
            if (progress && trainingScreenShows(progress->state)) {
                trainingUi.active = true;
                trainingUi.progress = std::move(*progress);
                lastTrainingPoll = now;
            }
        }
    }

    // The banner and the glyph are computed from copies, so the mutex is held only while copying.
    HealthSnapshot healthSnap;
    healthSnap.driverLoaded = driverLoaded;
    healthSnap.driverTrainingActive = driverTrainingActive;
    StateSnapshot stateSnap;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        stateSnap.detectionState = detectionState;
        stateSnap.driverLastError = driverLastError;
        stateSnap.audioStatus = audioStatus;
    }

    // Each call that sees "triggered" moves lastTriggerSeen forward, which lets the glyph hold
    // that state for a while after the driver leaves it.
    if (stateSnap.detectionState == "triggered") {
        lastTriggerSeen = now;
    }
    applyTrayGlyph(nid, trayIcons, computeTrayGlyph(healthSnap, stateSnap, lastTriggerSeen, now));

    // When the driver is loaded the process check is skipped; otherwise the answer comes from
    // isProcessRunning's two-second cache or from a fresh scan.
    const bool steamvrRuns = healthSnap.driverLoaded || isProcessRunning(L"vrserver.exe");
    healthBanner = computeHealthBanner(healthSnap, stateSnap, steamvrRuns);
}

}  // namespace quorin::apps
