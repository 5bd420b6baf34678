#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "imgui.h"

// The sections of the client's one Dear ImGui window, drawn top to bottom by
// QuorinApp::renderUi.

namespace quorin::apps {

class QuorinApp;

inline constexpr ImVec4 kGreen{0.0f, 1.0f, 0.0f, 1.0f};
inline constexpr ImVec4 kOrange{1.0f, 0.5f, 0.0f, 1.0f};
inline constexpr ImVec4 kRed{0.86f, 0.2f, 0.2f, 1.0f};
inline constexpr const char* kDriverNotLoadedTooltip = "Driver not loaded - settings cannot be changed";

// A section title; every title but the window's first is set apart by spacing.
void sectionHeader(const char* title, bool first = false);

void renderStatusSection(QuorinApp& app);
void renderDriverHealthSection(QuorinApp& app);
void renderAudioDeviceSection(QuorinApp& app);
void renderSettingsSection(QuorinApp& app);
void renderTrainingSection(QuorinApp& app);
void renderAudioLevelsSection(QuorinApp& app);

// Text from the driver as the window shows it, on one line: control characters, and the other
// characters that end or reorder a line, as visible escapes ("\n", "\x1b", "\u202e"); bytes
// that are not UTF-8 as "\xff"; everything else as it came, UTF-8 and backslashes included.
std::string driverTextForDisplay(std::string_view text);

// The detection state as shown: first letter in capitals, "-" for none, as driverTextForDisplay.
std::string displayedDetectionState(const std::string& state);

// "Last trigger: ..." for a trigger at `triggerTime` seen at `now`.
std::string lastTriggerLine(const std::optional<std::chrono::system_clock::time_point>& triggerTime,
                            std::chrono::system_clock::time_point now);

}  // namespace quorin::apps
