// The sections "Training" and "Audio Levels" of the client's window.

#include <cstdio>
#include <mutex>
#include <string>

#include "client/quorin_app.h"
#include "client/ui_sections.h"

namespace quorin::apps {

namespace {

// How long a message from showTrainingStatus stays up; renderTrainingSection compares the current
// time with statusUntil each frame, so the text vanishes without any clearing step.
constexpr auto kStatusShownFor = std::chrono::seconds(3);
// A level poll older than this marks the reading; with the last poll 1.5 s ago the label reads
// e.g. "-20.0 dB (stale)".
constexpr auto kLevelStaleAfter = std::chrono::seconds(1);

// Stores the message with its expiry; a newer call replaces both, so only the latest message
// shows, for three seconds from its own call.
void showTrainingStatus(QuorinApp& app, const char* message) {
    app.trainingUi.statusMessage = message;
    app.trainingUi.statusUntil = std::chrono::steady_clock::now() + kStatusShownFor;
}

void renderCollecting(QuorinApp& app) {
    const steamvr::TrainingProgress& progress = app.trainingUi.progress;
    ImGui::TextColored(kOrange, "Cover mic now!");
    // A zero target would divide by zero, so the bar stays empty then; with 45 of 150 samples the
    // fraction is 0.3.
    const float fraction =
        progress.target == 0 ? 0.0f
                             : static_cast<float>(progress.samplesCollected) / static_cast<float>(progress.target);
    char overlay[64];
    // The counts are cast to size_t to match %zu; snprintf truncates to the 64-byte buffer rather
    // than overflowing it.
    std::snprintf(overlay, sizeof(overlay), "%zu/%zu samples", static_cast<std::size_t>(progress.samplesCollected),
                  static_cast<std::size_t>(progress.target));
    ImGui::ProgressBar(fraction, ImVec2(-1, 18), overlay);
    // With no driver client the button still shows but does nothing; the && skips the call on a
    // null client.
    if (ImGui::Button("Cancel Training", ImVec2(120, 30)) && app.driverClient) {
        app.driverClient->cancelTraining();
        // Clearing active returns the section to the "Train Pattern" view at once, without waiting
        // for the driver's next progress.
        app.trainingUi.active = false;
    }
}

void renderComputing() {
    ImGui::Text("Computing thresholds...");
    ImGui::ProgressBar(1.0f, ImVec2(-1, 18), "Computing");
}

void renderPreview(QuorinApp& app) {
    ImGui::TextWrapped("Preview ready - confirm to save, or recompute with a different sensitivity");
    ImGui::Spacing();
    ImGui::Text("Preview thresholds");
    // The preview is optional; without one only the headings and controls are drawn.
    if (const auto& preview = app.trainingUi.progress.thresholdsPreview) {
        ImGui::Text("Sensitivity: %.2f", preview->sensitivity);
        ImGui::Text("Energy threshold: %.4f", preview->energyThreshold);
        ImGui::Text("Spectral profile: mean %.3f, stddev %.3f, %zu bins", preview->spectralProfile.mean,
                    preview->spectralProfile.stddev, static_cast<std::size_t>(preview->spectralProfile.size));
    }
    ImGui::Spacing();
    ImGui::Text("Recompute sensitivity:");
    ImGui::SetNextItemWidth(-1);
    // The slider edits recomputeSensitivity in place, so the value survives between frames and is
    // what the Recompute button sends.
    ImGui::SliderFloat("##recompute_sensitivity", &app.trainingUi.recomputeSensitivity, 0.0f, 1.0f, "%.2f", 0);

    if (ImGui::Button("Recompute Thresholds", ImVec2(140, 30)) && app.driverClient) {
        const steamvr::TrainingResult result = app.driverClient->recomputeThresholds(app.trainingUi.recomputeSensitivity);
        // Only a validation rejection shows a message; other results leave the screen unchanged.
        if (result.status == steamvr::CommandStatus::ValidationRejected) {
            showTrainingStatus(app, "Invalid sensitivity: must be between 0.0 and 1.0");
        }
    }
    ImGui::SameLine();
    if (ImGui::Button("Confirm & Save", ImVec2(140, 30)) && app.driverClient) {
        const steamvr::TrainingResult result = app.driverClient->finalizeTraining(true, std::nullopt, std::nullopt);
        // On rejection or conflict the preview is left and the section goes back to the start
        // button, with the message explaining why.
        if (result.status == steamvr::CommandStatus::ValidationRejected ||
            result.status == steamvr::CommandStatus::Conflict) {
            showTrainingStatus(app, "Could not save profile - try training again");
            app.trainingUi.active = false;
        }
    }
    ImGui::SameLine();
    if (ImGui::Button("Discard Preview", ImVec2(120, 24)) && app.driverClient) {
        app.driverClient->cancelTraining();
        app.trainingUi.active = false;
    }
}

// Dereferences driverClient unconditionally; its only caller checks it for null first.
void startTraining(QuorinApp& app) {
    const steamvr::TrainingResult result = app.driverClient->startTraining();
    switch (result.status) {
        case steamvr::CommandStatus::Ok:
            app.trainingUi.active = true;
            // Resetting progress drops the previous run's error and preview, and setting
            // "collecting" makes the next frame draw the progress bar before any answer from the
            // driver.
            app.trainingUi.progress = steamvr::TrainingProgress{};
            app.trainingUi.progress.state = "collecting";
            // Due at once: the next poll fetches the progress of the new run.
            app.lastTrainingPoll = std::chrono::steady_clock::now() - trainingPollInterval;
            break;
        case steamvr::CommandStatus::Failed:
            // value_or("") makes a missing detail compare unequal, so only this failure reason
            // shows a message; other failures show none.
            if (result.detail.value_or("") == "audio_disabled") {
                showTrainingStatus(app, "Driver audio is disabled - enable in driver settings to train");
            }
            break;
        case steamvr::CommandStatus::Conflict:
            // A run already exists, so the section switches to its progress view, drawn from
            // whatever progress is held.
            app.trainingUi.active = true;
            showTrainingStatus(app, "Training already in progress");
            break;
        default:
            break;
    }
}

}  // namespace

void renderTrainingSection(QuorinApp& app) {
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Text("Training");

    // Read once so the disabled state, the warning and the tooltip below all agree within this
    // frame.
    const bool driverLoaded = app.driverLoaded;
    const bool driverAudioEnabled = app.driverAudioEnabled;

    if (app.trainingUi.active) {
        const std::string& state = app.trainingUi.progress.state;
        // Any other state string draws nothing here while active stays true.
        if (state == "collecting") {
            renderCollecting(app);
        } else if (state == "computing") {
            renderComputing();
        } else if (state == "ready") {
            renderPreview(app);
        }
    } else {
        // BeginDisabled and EndDisabled must pair on every path, including the frame on which the
        // button is clicked.
        ImGui::BeginDisabled(!(driverLoaded && driverAudioEnabled));
        if (ImGui::Button("Train Pattern", ImVec2(120, 30)) && app.driverClient) {
            startTraining(app);
        }
        ImGui::EndDisabled();
        if (driverLoaded && !driverAudioEnabled) {
            ImGui::TextColored(kOrange, "Driver audio is disabled - enable in driver settings to train");
        } else if (!driverLoaded && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
            ImGui::SetTooltip("%s", kDriverNotLoadedTooltip);
        }
        if (app.profileLoaded) {
            ImGui::TextColored(kGreen, "Status: Profile trained and ready");
        } else {
            ImGui::TextColored(kOrange, "Status: No profile loaded");
        }
    }

    if (!app.trainingUi.statusMessage.empty() && std::chrono::steady_clock::now() < app.trainingUi.statusUntil) {
        ImGui::TextColored(kOrange, "%s", app.trainingUi.statusMessage.c_str());
    }
    // Copied into a local with "" for a missing error, which matches neither branch, so nothing is
    // drawn then.
    const std::string trainingError = app.trainingUi.progress.lastError.value_or("");
    if (trainingError == "training_timed_out_no_samples") {
        ImGui::TextColored(kRed, "Training timed out - no samples collected in 30 s");
    } else if (!trainingError.empty()) {
        // Any other error of the progress answer, in the driver's own words (such as why its run
        // ended); wrapped, since its length is the driver's.
        ImGui::PushStyleColor(ImGuiCol_Text, kRed);
        ImGui::TextWrapped("%s", driverTextForDisplay(trainingError).c_str());
        ImGui::PopStyleColor();
    }
}

void renderAudioLevelsSection(QuorinApp& app) {
    sectionHeader("Audio Levels");
    // These defaults show while the driver is not loaded: -60 dB, an empty bar and no stale mark.
    float level = -60.0f;
    float fraction = 0.0f;
    bool stale = false;
    if (app.driverLoaded) {
        level = app.inputLevelDb;
        fraction = app.inputLevelNormalized;
        stale = std::chrono::steady_clock::now() - app.lastLevelPoll > kLevelStaleAfter;
    }
    ImGui::Text("Input Level: %.1f dB%s", level, stale ? " (stale)" : "");
    ImGui::ProgressBar(fraction, ImVec2(-1, 18), nullptr);
    ImGui::Spacing();

    // Copied under stateMutex; the inner scope releases the lock before any drawing.
    std::string detectionState;
    {
        std::lock_guard<std::mutex> lock(app.stateMutex);
        detectionState = app.detectionState;
    }
    // Grey "NOT DETECTED" is kept for any other state string, including an empty one.
    ImVec4 color{0.24f, 0.24f, 0.24f, 1.0f};
    const char* label = "NOT DETECTED";
    if (detectionState == "triggered") {
        color = ImVec4(0.0f, 0.78f, 0.0f, 1.0f);
        label = "TRIGGERED";
    } else if (detectionState == "detecting" || detectionState == "cooldown") {
        color = ImVec4(1.0f, 0.78f, 0.0f, 1.0f);
        label = "DETECTING...";
    }
    // All three button colors get the same value so hovering or clicking does not change the
    // indicator, whose click result is ignored; PopStyleColor(3) must match the three pushes.
    ImGui::PushStyleColor(ImGuiCol_Button, color);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, color);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, color);
    ImGui::Button(label, ImVec2(-1, 50));
    ImGui::PopStyleColor(3);
}

}  // namespace quorin::apps
