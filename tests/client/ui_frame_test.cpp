#include "client/notices.h"
#include "client/quorin_app.h"
#include "client/ui_sections.h"
#include "tests/client/ui_harness.h"

#include <gtest/gtest.h>

#include "imgui_internal.h"

#include <chrono>
#include <string>

using namespace quorin;
using namespace quorin::apps;
using quorin::test::UiHarness;
using quorin::test::UiText;
using namespace std::chrono_literals;

namespace {

bool sameColor(const ImVec4& a, const ImVec4& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
}

::testing::AssertionResult drawnIn(const UiHarness& ui, const std::string& text, const ImVec4& color) {
    const UiText* found = ui.text(text);
    if (found == nullptr) return ::testing::AssertionFailure() << "no text \"" << text << "\" in\n" << ui.allText();
    if (!sameColor(found->color, color)) {
        return ::testing::AssertionFailure() << "\"" << text << "\" drawn in " << found->color.x << ", "
                                             << found->color.y << ", " << found->color.z << ", " << found->color.w;
    }
    return ::testing::AssertionSuccess();
}

// A fresh application object per test, with no components unless a test gives it some, and no
// notices left over from another test.
class UiFrameTest : public ::testing::Test {
protected:
    UiFrameTest() {
        healthBanner.reset();
        versionBanner.reset();
    }
    ~UiFrameTest() override {
        healthBanner.reset();
        versionBanner.reset();
    }

    void render() { ui.frame(body()); }
    std::function<void()> body() {
        return [this] { state.renderUi(); };
    }

    UiHarness ui;
    QuorinApp state;
};

TEST(LastTriggerLine, BucketsBySecondsSinceTheTrigger) {
    const auto now = std::chrono::system_clock::now();
    const struct {
        std::chrono::milliseconds ago;
        const char* line;
    } cases[] = {
        {0ms, "Last trigger: just now"},
        {4900ms, "Last trigger: just now"},
        {-30000ms, "Last trigger: just now"},
        {5000ms, "Last trigger: 5 s ago"},
        {59000ms, "Last trigger: 59 s ago"},
        {60000ms, "Last trigger: 1 m ago"},
        {3599000ms, "Last trigger: 59 m ago"},
        {3600000ms, "Last trigger: 1 h ago"},
        {86399000ms, "Last trigger: 23 h ago"},
        {86400000ms, "Last trigger: 1 d ago"},
        {86400000ms * 400, "Last trigger: 400 d ago"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lastTriggerLine(now - c.ago, now), c.line) << c.ago.count() << " ms";
    }
    EXPECT_EQ(lastTriggerLine(std::nullopt, now), "Last trigger: -");
}

TEST(DisplayedDetectionState, CapitalisesTheFirstByteOnly) {
    EXPECT_EQ(displayedDetectionState("triggered"), "Triggered");
    EXPECT_EQ(displayedDetectionState("detecting"), "Detecting");
    EXPECT_EQ(displayedDetectionState("Idle"), "Idle");
    EXPECT_EQ(displayedDetectionState(""), "-");
    // A driver may send any bytes: one above 0x7F is passed on untouched instead of tripping toupper.
    EXPECT_EQ(displayedDetectionState("\xC3\xA9tat"), "\xC3\xA9tat");
    EXPECT_EQ(displayedDetectionState("\xFF"), "\xFF");
}

TEST_F(UiFrameTest, WindowFillsTheDisplayWithoutDecorations) {
    render();
    ImGuiWindow* window = ImGui::FindWindowByName("Quorin");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->Pos.x, 0.0f);
    EXPECT_EQ(window->Pos.y, 0.0f);
    EXPECT_EQ(window->Size.x, ImGui::GetIO().DisplaySize.x);
    EXPECT_EQ(window->Size.y, ImGui::GetIO().DisplaySize.y);
    EXPECT_EQ(window->Flags & 39, 39);
}

TEST_F(UiFrameTest, StatusLinesWithoutComponentsOrDriver) {
    render();
    EXPECT_TRUE(drawnIn(ui, "SteamVR: Not Connected", kOrange));
    EXPECT_TRUE(drawnIn(ui, "Driver: Not Connected", kOrange));
    EXPECT_TRUE(drawnIn(ui, "Driver: Not loaded - install or enable in SteamVR", kOrange));
    EXPECT_TRUE(drawnIn(ui, "SteamVR: Not running", kOrange));
    EXPECT_TRUE(drawnIn(ui, "State: Idle", ImVec4(1, 1, 1, 1)));
    EXPECT_NE(ui.text("Last trigger: -"), nullptr);
    EXPECT_EQ(ui.text("Last error"), nullptr);
    EXPECT_TRUE(drawnIn(ui, "Status: No profile loaded", kOrange));
    EXPECT_NE(ui.text("Input Level: -60.0 dB"), nullptr) << ui.allText();
    EXPECT_NE(ui.text("NOT DETECTED"), nullptr);
}

TEST_F(UiFrameTest, DetectionStateColoursAndTheBigButton) {
    const struct {
        const char* state;
        const char* line;
        ImVec4 lineColor;
        const char* button;
        ImVec4 buttonColor;
    } cases[] = {
        {"triggered", "State: Triggered", kGreen, "TRIGGERED", ImVec4(0, 0.78f, 0, 1)},
        {"cooldown", "State: Cooldown", kOrange, "DETECTING...", ImVec4(1, 0.78f, 0, 1)},
        {"detecting", "State: Detecting", ImVec4(1, 1, 1, 1), "DETECTING...", ImVec4(1, 0.78f, 0, 1)},
        {"idle", "State: Idle", ImVec4(1, 1, 1, 1), "NOT DETECTED", ImVec4(0.24f, 0.24f, 0.24f, 1)},
        {"", "State: -", ImVec4(1, 1, 1, 1), "NOT DETECTED", ImVec4(0.24f, 0.24f, 0.24f, 1)},
    };
    for (const auto& c : cases) {
        state.detectionState = c.state;
        render();
        EXPECT_TRUE(drawnIn(ui, c.line, c.lineColor)) << c.state;
        const UiText* button = ui.text(c.button);
        ASSERT_NE(button, nullptr) << c.state;
        EXPECT_TRUE(sameColor(button->buttonColor, c.buttonColor)) << c.state;
    }
}

TEST_F(UiFrameTest, LastErrorBlockOnlyForANonEmptyError) {
    state.driverLastError = "";
    render();
    EXPECT_EQ(ui.text("Last error"), nullptr);
    EXPECT_EQ(ui.item("Clear"), nullptr);

    state.driverLastError = "capture_failed";
    render();
    EXPECT_NE(ui.text("Last error"), nullptr);
    EXPECT_TRUE(drawnIn(ui, "capture_failed", kRed));
    ASSERT_NE(ui.item("Clear"), nullptr);
    EXPECT_EQ(ui.item("Clear")->max.x - ui.item("Clear")->min.x, 80.0f);
    EXPECT_EQ(ui.item("Clear")->max.y - ui.item("Clear")->min.y, 24.0f);
}

TEST_F(UiFrameTest, AudioDeviceStateLineAndRepick) {
    const struct {
        const char* audio;
        const char* line;
    } cases[] = {
        {"permission_denied", "Mic access blocked - open Windows mic settings"},
        {"missing", "Audio device unavailable - Re-pick device"},
    };
    for (const auto& c : cases) {
        state.audioStatus = c.audio;
        state.devicesLoaded = true;
        render();
        EXPECT_TRUE(drawnIn(ui, c.line, kOrange)) << c.audio;
        ui.click("Re-pick device", body());
        EXPECT_FALSE(state.devicesLoaded) << c.audio;
    }
    state.audioStatus = "MISSING";
    render();
    EXPECT_EQ(ui.item("Re-pick device"), nullptr);
}

TEST_F(UiFrameTest, GreyedControlsAndTheirTooltipWhileTheDriverIsNotLoaded) {
    render();
    ASSERT_NE(ui.item("##Time"), nullptr);
    EXPECT_TRUE(ui.item("##Time")->disabled);
    ASSERT_NE(ui.item("Train Pattern"), nullptr);
    EXPECT_TRUE(ui.item("Train Pattern")->disabled);
    const UiText* loading = ui.text("Loading devices...");
    ASSERT_NE(loading, nullptr);
    EXPECT_TRUE(loading->disabled);

    const std::string tooltip = kDriverNotLoadedTooltip;
    ui.hover("##Time", body());
    EXPECT_NE(ui.text(tooltip), nullptr) << "slider";
    ui.hover("Train Pattern", body());
    EXPECT_NE(ui.text(tooltip), nullptr) << "train button";
    ui.hoverText("Loading devices...", body());
    EXPECT_NE(ui.text(tooltip), nullptr) << "device list";

    // The slider does not react while greyed.
    ui.drag("##Time", 0.2f, 0.9f, body());
    EXPECT_EQ(state.detectionTimeMs, 300);
}

TEST_F(UiFrameTest, TrainButtonGreyedWithAHintWhenTheDriverAudioIsOff) {
    state.driverLoaded = true;
    state.driverAudioEnabled = false;
    render();
    ASSERT_NE(ui.item("Train Pattern"), nullptr);
    EXPECT_TRUE(ui.item("Train Pattern")->disabled);
    EXPECT_TRUE(drawnIn(ui, "Driver audio is disabled - enable in driver settings to train", kOrange));
    ui.hover("Train Pattern", body());
    EXPECT_EQ(ui.text(kDriverNotLoadedTooltip), nullptr);

    state.driverAudioEnabled = true;
    render();
    EXPECT_FALSE(ui.item("Train Pattern")->disabled);
    EXPECT_EQ(ui.text("Driver audio is disabled - enable in driver settings to train"), nullptr);
}

TEST_F(UiFrameTest, InputLevelAndItsStaleMark) {
    state.inputLevelDb = -12.5f;
    state.inputLevelNormalized = 0.25f;
    state.lastLevelPoll = std::chrono::steady_clock::now();
    render();
    EXPECT_NE(ui.text("Input Level: -60.0 dB"), nullptr) << "no driver: the level is not shown";

    state.driverLoaded = true;
    state.lastLevelPoll = std::chrono::steady_clock::now();
    render();
    EXPECT_NE(ui.text("Input Level: -12.5 dB"), nullptr) << ui.allText();
    EXPECT_NE(ui.text("25%"), nullptr) << "the bar shows the normalised level";

    state.lastLevelPoll = std::chrono::steady_clock::now() - 1100ms;
    render();
    EXPECT_NE(ui.text("Input Level: -12.5 dB (stale)"), nullptr) << ui.allText();
}

TEST_F(UiFrameTest, NoticesWithTheirActionsAndDismissal) {
    healthBanner = Banner{BannerKind::SteamVrNotRunning, "SteamVR not running", "", "", false};
    versionBanner = Banner{BannerKind::VersionMismatch, "Version mismatch -- driver v1.5.2 vs client v1.6.0.", "", "",
                           true};
    render();
    EXPECT_TRUE(drawnIn(ui, "SteamVR not running", ImVec4(1, 0.4f, 0.3f, 1)));
    EXPECT_EQ(ui.item("Dismiss"), nullptr) << "not dismissible";
    EXPECT_TRUE(drawnIn(ui, "Version mismatch -- driver v1.5.2 vs client v1.6.0.", ImVec4(1, 0.7f, 0.3f, 1)));

    ui.click("Dismiss##version", body());
    EXPECT_FALSE(versionBanner.has_value());
    EXPECT_TRUE(healthBanner.has_value());

    // A dismissible notice without a driver client still goes away.
    healthBanner = Banner{BannerKind::MicDisconnected, "Microphone disconnected -- reconnect to resume detection", "",
                          "", true};
    render();
    ui.click("Dismiss", body());
    EXPECT_FALSE(healthBanner.has_value());
}

}  // namespace
