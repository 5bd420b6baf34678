// The client's window: the frame around the sections, and the sections
// "Status", "Driver Health", "Audio Device" and "Settings".
//
// [SECTION] Window
// [SECTION] Status
// [SECTION] Driver Health
// [SECTION] Audio Device
// [SECTION] Settings

#include <windows.h>
#include <shellapi.h>

#include <cctype>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "client/notices.h"
#include "client/quorin_app.h"
#include "client/ui_sections.h"
// For the device list, which draws its names itself: its combo's own preview and RenderText.
#include "imgui_internal.h"
#include "logging/log_escape.h"
#include "logging/logger.h"
#include "platform/windows/text_conversion.h"

namespace quorin::apps {

namespace {

constexpr ImVec4 kWhite{1.0f, 1.0f, 1.0f, 1.0f};
constexpr ImVec4 kNoticeColor{1.0f, 0.4f, 0.3f, 1.0f};
constexpr ImVec4 kVersionNoticeColor{1.0f, 0.7f, 0.3f, 1.0f};
constexpr auto kInvalidShownFor = std::chrono::seconds(3);

void openUri(const std::string& uri) {
    // The action URIs are plain ASCII, so each byte is one UTF-16 unit.
    std::wstring wide;
    for (const char byte : uri) {
        wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(byte)));
    }
    ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void clearDriverError(QuorinApp& app) {
    if (app.driverClient && app.driverClient->clearError()) {
        std::lock_guard<std::mutex> lock(app.stateMutex);
        app.driverLastError.reset();
    }
}

void tooltipWhenDriverNotLoaded() {
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        ImGui::SetTooltip("%s", kDriverNotLoadedTooltip);
    }
}

void rememberRefusal(QuorinApp& app, const std::optional<std::string>& field, const char* defaultField,
                     const std::optional<std::string>& reason) {
    app.invalidField = field.value_or(defaultField);
    app.invalidMessage = reason.value_or("validation rejected");
    app.invalidUntil = std::chrono::steady_clock::now() + kInvalidShownFor;
}

// Sends the changed copy of the record and keeps it only when the driver accepts it. A refusal is
// shown under the settings for its field (the driver's, or `changedField` when it names none); any
// other answer is logged as "<what> PUT /settings non-Ok". True when the change was kept.
bool sendSettingsChange(QuorinApp& app, const core::Config& changed, const char* changedField, const char* what) {
    const steamvr::PutSettingsResult result = app.driverClient->putSettings(changed);
    switch (result.status) {
        case steamvr::CommandStatus::Ok:
            app.configManager->config() = changed;
            return true;
        case steamvr::CommandStatus::ValidationRejected:
            rememberRefusal(app, result.field, changedField, result.reason);
            return false;
        default:
            common::warn(what, " PUT /settings non-Ok: status=", static_cast<int>(result.status));
            return false;
    }
}

void renderHealthNotice(QuorinApp& app) {
    if (!healthBanner) {
        return;
    }
    ImGui::PushStyleColor(ImGuiCol_Text, kNoticeColor);
    ImGui::TextWrapped("%s", driverTextForDisplay(healthBanner->text).c_str());
    ImGui::PopStyleColor();
    if (!healthBanner->actionLabel.empty() && !healthBanner->actionUri.empty()) {
        if (ImGui::Button(healthBanner->actionLabel.c_str(), ImVec2(0, 0))) {
            openUri(healthBanner->actionUri);
        }
        ImGui::SameLine();
    }
    if (healthBanner->dismissible && ImGui::Button("Dismiss", ImVec2(0, 0))) {
        clearDriverError(app);
        healthBanner.reset();
    }
    ImGui::Separator();
}

void renderVersionNotice() {
    if (!versionBanner) {
        return;
    }
    ImGui::PushStyleColor(ImGuiCol_Text, kVersionNoticeColor);
    ImGui::TextWrapped("%s", driverTextForDisplay(versionBanner->text).c_str());
    ImGui::PopStyleColor();
    if (versionBanner->dismissible && ImGui::Button("Dismiss##version", ImVec2(0, 0))) {
        versionBanner.reset();
    }
    ImGui::Separator();
}

int configuredDeviceIndex(const QuorinApp& app) {
    if (!app.configManager) {
        return 0;
    }
    const std::wstring& configured = app.configManager->config().audio.deviceId;
    if (configured.empty()) {
        return 0;
    }
    const std::string configuredUtf8 = platform::wideToUtf8(configured);
    for (std::size_t i = 0; i < app.audioDevices.size(); ++i) {
        if (app.audioDevices[i].id == configuredUtf8) {
            return static_cast<int>(i);
        }
    }
    return 0;
}

// Draws a device name whole: Dear ImGui's labels end at a "##", but a name is the driver's text.
void renderDeviceName(ImVec2 at, const std::string& shownName) {
    ImGui::RenderText(at, shownName.data(), shownName.data() + shownName.size(), false);
}

// Dear ImGui's Combo, with each entry identified by its index instead of by its name and the
// names drawn whole, so that "Mic ##2" shows all of itself and two devices of one name stay two.
bool deviceCombo(const char* label, int& index, const std::vector<steamvr::DeviceInfo>& devices) {
    bool changed = false;
    if (ImGui::BeginCombo(label, nullptr, ImGuiComboFlags_CustomPreview)) {
        for (std::size_t i = 0; i < devices.size(); ++i) {
            const std::string name = driverTextForDisplay(devices[i].name);
            const bool selected = static_cast<int>(i) == index;
            ImGui::PushID(static_cast<int>(i));
            const ImVec2 namePos = ImGui::GetCursorScreenPos();
            const float nameWidth = ImGui::CalcTextSize(name.data(), name.data() + name.size()).x;
            if (ImGui::Selectable("##device", selected, ImGuiSelectableFlags_SpanAvailWidth, ImVec2(nameWidth, 0)) &&
                !selected) {
                index = static_cast<int>(i);
                changed = true;
            }
            renderDeviceName(namePos, name);
            if (selected) {
                ImGui::SetItemDefaultFocus();
            }
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    if (ImGui::BeginComboPreview()) {
        renderDeviceName(ImGui::GetCursorScreenPos(),
                         driverTextForDisplay(devices[static_cast<std::size_t>(index)].name));
        ImGui::EndComboPreview();
    }
    return changed;
}

void sendDeviceChoice(QuorinApp& app, const steamvr::DeviceInfo& device) {
    core::Config changed = app.configManager->config();
    std::wstring deviceId;
    if (!platform::utf8ToWide(device.id, deviceId)) {
        deviceId.clear();
    }
    changed.audio.deviceId = deviceId;
    sendSettingsChange(app, changed, "audio.deviceId", "Device");
}

}  // namespace

std::string driverTextForDisplay(std::string_view text) {
    // The log's escapes, except that a backslash stays one: the log doubles it so that its lines
    // read back unambiguously, but in the window a name or an error is shown as the driver wrote it.
    std::string shown;
    std::size_t pieceStart = 0;
    while (true) {
        const std::size_t backslash = text.find('\\', pieceStart);
        shown += common::escapeForLog(text.substr(pieceStart, backslash - pieceStart));
        if (backslash == std::string_view::npos) {
            return shown;
        }
        shown += '\\';
        pieceStart = backslash + 1;
    }
}

std::string displayedDetectionState(const std::string& state) {
    if (state.empty()) {
        return "-";
    }
    std::string shown = state;
    // The state comes from the driver; toupper on a negative char (a byte of
    // 0x80 or above) is undefined behaviour.
    shown[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(shown[0])));
    return driverTextForDisplay(shown);
}

std::string lastTriggerLine(const std::optional<std::chrono::system_clock::time_point>& triggerTime,
                            std::chrono::system_clock::time_point now) {
    if (!triggerTime) {
        return "Last trigger: -";
    }
    const long long s = std::chrono::duration_cast<std::chrono::seconds>(now - *triggerTime).count();
    char line[64];
    if (s < 5) {
        std::snprintf(line, sizeof(line), "Last trigger: just now");
    } else if (s < 60) {
        std::snprintf(line, sizeof(line), "Last trigger: %lld s ago", s);
    } else if (s < 3600) {
        std::snprintf(line, sizeof(line), "Last trigger: %lld m ago", s / 60);
    } else if (s < 86400) {
        std::snprintf(line, sizeof(line), "Last trigger: %lld h ago", s / 3600);
    } else {
        std::snprintf(line, sizeof(line), "Last trigger: %lld d ago", s / 86400);
    }
    return line;
}

void sectionHeader(const char* title, bool first) {
    if (!first) {
        ImGui::Spacing();
    }
    ImGui::Text("%s", title);
    ImGui::Separator();
}

// [SECTION] Window

void QuorinApp::renderUi() {
    ImGui::SetNextWindowPos(ImVec2(0, 0), 0, ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize, 0);
    ImGui::Begin("Quorin", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoCollapse);
    renderStatusSection(*this);
    renderDriverHealthSection(*this);
    renderAudioDeviceSection(*this);
    renderSettingsSection(*this);
    renderTrainingSection(*this);
    renderAudioLevelsSection(*this);
    ImGui::End();
}

// [SECTION] Status

void renderStatusSection(QuorinApp& app) {
    sectionHeader("Status", true);
    const bool vrConnected = app.vrInput && app.vrInput->isInitialized();
    ImGui::TextColored(vrConnected ? kGreen : kOrange, "SteamVR: %s", vrConnected ? "Connected" : "Not Connected");
    const bool driverConnected = app.driverClient && app.driverClient->isConnected();
    ImGui::TextColored(driverConnected ? kGreen : kOrange, "Driver: %s",
                       driverConnected ? "Connected" : "Not Connected");
}

// [SECTION] Driver Health

void renderDriverHealthSection(QuorinApp& app) {
    sectionHeader("Driver Health");
    renderHealthNotice(app);
    renderVersionNotice();

    if (app.driverLoaded) {
        ImGui::TextColored(kGreen, "Driver: Loaded");
    } else {
        ImGui::TextColored(kOrange, "Driver: Not loaded - install or enable in SteamVR");
    }
    if (app.steamvrRunning) {
        ImGui::TextColored(kGreen, "SteamVR: Running");
    } else {
        ImGui::TextColored(kOrange, "SteamVR: Not running");
    }

    std::string detectionState;
    std::optional<std::chrono::system_clock::time_point> lastTriggerTime;
    std::optional<std::string> driverLastError;
    std::string audioStatus;
    {
        std::lock_guard<std::mutex> lock(app.stateMutex);
        detectionState = app.detectionState;
        lastTriggerTime = app.lastTriggerTime;
        driverLastError = app.driverLastError;
        audioStatus = app.audioStatus;
    }

    const ImVec4 stateColor = detectionState == "triggered" ? kGreen
                              : detectionState == "cooldown" ? kOrange
                                                             : kWhite;
    ImGui::TextColored(stateColor, "State: %s", displayedDetectionState(detectionState).c_str());
    ImGui::Text("%s", lastTriggerLine(lastTriggerTime, std::chrono::system_clock::now()).c_str());

    if (driverLastError && !driverLastError->empty()) {
        ImGui::Spacing();
        ImGui::Text("Last error");
        // Wrapped short of the button's room: an error of any length keeps "Clear" beside its
        // first line instead of pushing it past the window's edge.
        const ImVec2 clearSize(80, 24);
        ImGui::PushTextWrapPos(ImGui::GetContentRegionMax().x - clearSize.x - ImGui::GetStyle().ItemSpacing.x);
        ImGui::TextColored(kRed, "%s", driverTextForDisplay(*driverLastError).c_str());
        ImGui::PopTextWrapPos();
        ImGui::SameLine();
        if (ImGui::Button("Clear", clearSize)) {
            clearDriverError(app);
        }
    }

    if (audioStatus == "missing" || audioStatus == "permission_denied") {
        ImGui::TextColored(kOrange, "%s",
                           audioStatus == "permission_denied" ? "Mic access blocked - open Windows mic settings"
                                                              : "Audio device unavailable - Re-pick device");
        ImGui::SameLine();
        if (ImGui::Button("Re-pick device", ImVec2(120, 24))) {
            std::lock_guard<std::mutex> lock(app.devicesMutex);
            app.devicesLoaded = false;
        }
    }
}

// [SECTION] Audio Device

void renderAudioDeviceSection(QuorinApp& app) {
    sectionHeader("Audio Device");
    const bool driverLoaded = app.driverLoaded;

    if (!app.devicesLoaded && driverLoaded && app.driverClient) {
        if (auto devices = app.driverClient->getDevices()) {
            std::lock_guard<std::mutex> lock(app.devicesMutex);
            app.audioDevices = std::move(*devices);
            app.devicesLoaded = true;
        }
    }

    if (!driverLoaded) {
        ImGui::BeginDisabled(true);
    }
    // Held over the whole list, the settings request of a choice included, so
    // that the list cannot change under the chosen index.
    std::lock_guard<std::mutex> lock(app.devicesMutex);
    if (app.audioDevices.empty()) {
        ImGui::TextDisabled("Loading devices...");
    } else {
        const int startIndex = configuredDeviceIndex(app);
        int index = startIndex;
        ImGui::SetNextItemWidth(-1);
        const bool changed = deviceCombo("##Dev", index, app.audioDevices);
        if (changed && index != startIndex && app.configManager && app.driverClient) {
            sendDeviceChoice(app, app.audioDevices[static_cast<std::size_t>(index)]);
        }
    }
    if (!driverLoaded) {
        ImGui::EndDisabled();
        tooltipWhenDriverNotLoaded();
    }
}

// [SECTION] Settings

void renderSettingsSection(QuorinApp& app) {
    sectionHeader("Settings");
    const bool driverLoaded = app.driverLoaded;
    if (!driverLoaded) {
        ImGui::BeginDisabled(true);
    }
    ImGui::Text("Detection Time: %d ms", app.detectionTimeMs);
    ImGui::SetNextItemWidth(-1);
    const bool changed = ImGui::SliderInt("##Time", &app.detectionTimeMs, 100, 1000, "", 0);
    if (changed && app.configManager && app.driverClient) {
        core::Config changedConfig = app.configManager->config();
        const int previous = changedConfig.detection.minDurationMs;
        changedConfig.detection.minDurationMs = app.detectionTimeMs;
        if (!sendSettingsChange(app, changedConfig, "detection.minDurationMs", "Detection time")) {
            app.detectionTimeMs = previous;
        }
    }
    if (!driverLoaded) {
        ImGui::EndDisabled();
        tooltipWhenDriverNotLoaded();
    }
    if (std::chrono::steady_clock::now() < app.invalidUntil) {
        ImGui::TextColored(kOrange, "Invalid %s: %s", driverTextForDisplay(app.invalidField).c_str(),
                           driverTextForDisplay(app.invalidMessage).c_str());
    }
}

}  // namespace quorin::apps
