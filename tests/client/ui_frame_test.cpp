/*
 * Drives QuorinApp::renderUi through a UiHarness that runs an ImGui frame and records each drawn
 * text and item with its rectangle, colour and disabled flag, then checks what was drawn and what
 * state the frame changed. Plain TESTs cover the formatting helpers the window uses: trigger age,
 * detection state and driver text. UiFrameTest gives each test a fresh QuorinApp and clears the
 * global healthBanner and versionBanner, which live outside the app object. UiDriverTest adds a
 * FakeDriver on a free port behind a real driver client, so clicks can be checked against the
 * requests it recorded, with replies set per method and path. Input helpers take the same body()
 * that render uses.
 */
#include "client/notices.h"
#include "client/quorin_app.h"
#include "client/ui_sections.h"
#include "config/config_manager.h"
#include "steamvr/driver_api.h"
#include "tests/client/ui_harness.h"
#include "tests/support/fake_driver.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include "imgui_internal.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

using namespace quorin;
using namespace quorin::apps;
using quorin::test::FakeDriver;
using quorin::test::FakeReply;
using quorin::test::LogCapture;
using quorin::test::UiHarness;
using quorin::test::UiItem;
using quorin::test::UiText;
using namespace std::chrono_literals;

namespace {

// Exact float equality on all four channels, with no tolerance, so ImVec4(1, 0.78f, 0, 1) matches
// only a colour built from those same values.
bool sameColor(const ImVec4& a, const ImVec4& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
}

::testing::AssertionResult drawnIn(const UiHarness& ui, const std::string& text, const ImVec4& color) {
    // A null result means nothing with exactly this text was drawn; the failure message then lists
    // all drawn text so the test log shows what appeared instead.
    const UiText* found = ui.text(text);
    if (found == nullptr) return ::testing::AssertionFailure() << "no text \"" << text << "\" in\n" << ui.allText();
    // Only the text's own colour is compared here; button colours are checked separately through
    // UiText::buttonColor.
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
    // The notices are globals, so a banner set by an earlier test would otherwise be drawn in this
    // test's first frame.
    UiFrameTest() {
        healthBanner.reset();
        versionBanner.reset();
    }
    // Cleared again on teardown, so no notice set here reaches a later test or another suite.
    ~UiFrameTest() override {
        healthBanner.reset();
        versionBanner.reset();
    }

    // Draws one frame with the current state; tests change fields between calls and the next frame
    // shows them.
    void render() { ui.frame(body()); }
    // The lambda holds this and calls renderUi on each run, so a body handed to click or hover
    // renders the state as it is at that moment.
    std::function<void()> body() {
        return [this] { state.renderUi(); };
    }

    UiHarness ui;
    // Declared after ui, so it is destroyed before the harness.
    QuorinApp state;
};

// Bucketing seen from the cases: under 5000 ms, or a time in the future, reads "just now"; whole
// units are floored, so 3599000 ms (59.98 min) gives "59 m" and 86399000 ms gives "23 h"; days are
// the largest unit, so 400 days stay "400 d".
TEST(LastTriggerLine, BucketsBySecondsSinceTheTrigger) {
    // One fixed now for every case, so each age is exact and no time passes between the two
    // arguments.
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
    // No trigger yet is shown as a dash rather than an age.
    EXPECT_EQ(lastTriggerLine(std::nullopt, now), "Last trigger: -");
}

// Only the first byte is upper-cased and the rest is left alone; an empty state shows as a dash.
TEST(DisplayedDetectionState, CapitalisesTheFirstByteOnly) {
    EXPECT_EQ(displayedDetectionState("triggered"), "Triggered");
    EXPECT_EQ(displayedDetectionState("detecting"), "Detecting");
    EXPECT_EQ(displayedDetectionState("Idle"), "Idle");
    EXPECT_EQ(displayedDetectionState(""), "-");
    // A driver may send any bytes: one above 0x7F does not trip toupper, UTF-8 is kept and what is
    // not UTF-8 shows as an escape.
    EXPECT_EQ(displayedDetectionState("\xC3\xA9tat"), "\xC3\xA9tat");
    // A byte that is not valid UTF-8 comes out as a lowercase hex escape, four visible characters.
    EXPECT_EQ(displayedDetectionState("\xFF"), "\\xff");
    // A leading control is escaped, so the first shown byte is a backslash and no letter is
    // capitalised.
    EXPECT_EQ(displayedDetectionState("\ntriggered"), "\\ntriggered");
}

// Only control bytes and invalid UTF-8 change; an existing backslash stays as it is, so the output
// can't tell "\\n" that was sent from a newline that was escaped.
TEST(DriverTextForDisplay, ControlsBecomeVisibleEscapesAndTheRestStaysWhole) {
    const struct {
        const char* name;
        std::string sent;
        std::string shown;
    } cases[] = {
        {"plain", "Microphone (USB Audio)", "Microphone (USB Audio)"},
        {"line breaks and an escape sequence", "Mic\r\nArray\x1b[2J\n", "Mic\\r\\nArray\\x1b[2J\\n"},
        {"UTF-8 kept", "Mikrofon \xC3\xA4 \xF0\x9F\x8E\xA4", "Mikrofon \xC3\xA4 \xF0\x9F\x8E\xA4"},
        {"backslashes kept", "C:\\Audio\\mic \\n", "C:\\Audio\\mic \\n"},
        {"a byte that is not UTF-8", "Mic \xFF", "Mic \\xff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(driverTextForDisplay(c.sent), c.shown) << c.name;
    }
}

// The main window is looked up by its ImGui name after one frame and must sit at the origin and
// cover the whole display.
TEST_F(UiFrameTest, WindowFillsTheDisplayWithoutDecorations) {
    render();
    ImGuiWindow* window = ImGui::FindWindowByName("Quorin");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->Pos.x, 0.0f);
    EXPECT_EQ(window->Pos.y, 0.0f);
    EXPECT_EQ(window->Size.x, ImGui::GetIO().DisplaySize.x);
    EXPECT_EQ(window->Size.y, ImGui::GetIO().DisplaySize.y);
    // Checks that every bit of the mask is set; other flag bits may be set as well.
    EXPECT_EQ(window->Flags & 39, 39);
}

// With no driver client and nothing loaded, each status line takes its not-connected wording in
// kOrange, and the level shows the -60.0 dB placeholder.
TEST_F(UiFrameTest, StatusLinesWithoutComponentsOrDriver) {
    render();
    EXPECT_TRUE(drawnIn(ui, "SteamVR: Not Connected", kOrange));
    EXPECT_TRUE(drawnIn(ui, "Driver: Not Connected", kOrange));
    EXPECT_TRUE(drawnIn(ui, "Driver: Not loaded - install or enable in SteamVR", kOrange));
    EXPECT_TRUE(drawnIn(ui, "SteamVR: Not running", kOrange));
    EXPECT_TRUE(drawnIn(ui, "State: Idle", ImVec4(1, 1, 1, 1)));
    EXPECT_NE(ui.text("Last trigger: -"), nullptr);
    // The error block is absent when driverLastError was never set.
    EXPECT_EQ(ui.text("Last error"), nullptr);
    EXPECT_TRUE(drawnIn(ui, "Status: No profile loaded", kOrange));
    EXPECT_NE(ui.text("Input Level: -60.0 dB"), nullptr) << ui.allText();
    EXPECT_NE(ui.text("NOT DETECTED"), nullptr);

    // 90 s floors to one minute, so the line reads "1 m ago", not "2 m".
    state.lastTriggerTime = std::chrono::system_clock::now() - 90s;
    render();
    EXPECT_NE(ui.text("Last trigger: 1 m ago"), nullptr) << ui.allText();
}

// The button text comes from a coarser grouping than the state line: cooldown and detecting share
// "DETECTING...", idle and an empty state share "NOT DETECTED".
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
    // The same fixture is reused across cases, so each frame shows only the state set just before
    // it.
    for (const auto& c : cases) {
        state.detectionState = c.state;
        render();
        EXPECT_TRUE(drawnIn(ui, c.line, c.lineColor)) << c.state;
        const UiText* button = ui.text(c.button);
        ASSERT_NE(button, nullptr) << c.state;
        // The big button's fill is recorded on the text drawn on it, so the colour is read from
        // that text's buttonColor.
        EXPECT_TRUE(sameColor(button->buttonColor, c.buttonColor)) << c.state;
    }
}

// An empty string is treated like no error: neither the heading nor the Clear button is drawn.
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
    // The Clear button has a fixed 80 by 24 size whatever the error's length.
    EXPECT_EQ(ui.item("Clear")->max.x - ui.item("Clear")->min.x, 80.0f);
    EXPECT_EQ(ui.item("Clear")->max.y - ui.item("Clear")->min.y, 24.0f);
}

// Each audio status that needs action shows its own orange line, and both offer Re-pick device,
// which only clears devicesLoaded so the device list is fetched again.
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
    // The match on the audio status is case-sensitive: "MISSING" is not "missing", so no repick
    // button appears.
    state.audioStatus = "MISSING";
    render();
    EXPECT_EQ(ui.item("Re-pick device"), nullptr);
}

// With no driver loaded, the time slider, the train button and the device placeholder text are all
// drawn disabled, and each shows the same tooltip on hover.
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
    // The placeholder is plain text rather than an item, so it is hovered by its text.
    ui.hoverText("Loading devices...", body());
    EXPECT_NE(ui.text(tooltip), nullptr) << "device list";

    // The slider does not react while greyed.
    ui.drag("##Time", 0.2f, 0.9f, body());
    // 300 is the starting value; the drag must leave it unchanged.
    EXPECT_EQ(state.detectionTimeMs, 300);
}

// The driver is loaded but its audio is off: the train button stays greyed with its own orange
// hint, and the not-loaded tooltip must not appear.
TEST_F(UiFrameTest, TrainButtonGreyedWithAHintWhenTheDriverAudioIsOff) {
    state.driverLoaded = true;
    state.driverAudioEnabled = false;
    render();
    ASSERT_NE(ui.item("Train Pattern"), nullptr);
    EXPECT_TRUE(ui.item("Train Pattern")->disabled);
    EXPECT_TRUE(drawnIn(ui, "Driver audio is disabled - enable in driver settings to train", kOrange));
    ui.hover("Train Pattern", body());
    EXPECT_EQ(ui.text(kDriverNotLoadedTooltip), nullptr);

    // Turning audio on is enough to enable the button and remove the hint in the next frame.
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
    // The poll time is renewed here so the values count as fresh when the driver is first treated
    // as loaded.
    state.lastLevelPoll = std::chrono::steady_clock::now();
    render();
    EXPECT_NE(ui.text("Input Level: -12.5 dB"), nullptr) << ui.allText();
    // The bar overlay shows the normalised level as a percentage: 0.25 becomes "25%".
    EXPECT_NE(ui.text("25%"), nullptr) << "the bar shows the normalised level";

    // A reading 1100 ms old is marked stale, while one taken just before the frame is not.
    state.lastLevelPoll = std::chrono::steady_clock::now() - 1100ms;
    render();
    EXPECT_NE(ui.text("Input Level: -12.5 dB (stale)"), nullptr) << ui.allText();
}

TEST_F(UiFrameTest, NoticesWithTheirActionsAndDismissal) {
    // The last Banner field decides whether a Dismiss button is drawn; the two empty strings are
    // the action label and URI.
    healthBanner = Banner{BannerKind::SteamVrNotRunning, "SteamVR not running", "", "", false};
    versionBanner = Banner{BannerKind::VersionMismatch, "Version mismatch -- driver v1.5.2 vs client v1.6.0.", "", "",
                           true};
    render();
    // Each notice kind has its own colour: the health notice (1, 0.4, 0.3), the version notice (1,
    // 0.7, 0.3).
    EXPECT_TRUE(drawnIn(ui, "SteamVR not running", ImVec4(1, 0.4f, 0.3f, 1)));
    EXPECT_EQ(ui.item("Dismiss"), nullptr) << "not dismissible";
    EXPECT_TRUE(drawnIn(ui, "Version mismatch -- driver v1.5.2 vs client v1.6.0.", ImVec4(1, 0.7f, 0.3f, 1)));

    // The version notice's button carries a "##version" ID suffix, so clicking it removes only
    // that notice and leaves the health notice in place.
    ui.click("Dismiss##version", body());
    EXPECT_FALSE(versionBanner.has_value());
    EXPECT_TRUE(healthBanner.has_value());

    // A dismissible notice without a driver client still goes away.
    healthBanner = Banner{BannerKind::MicDisconnected, "Microphone disconnected -- reconnect to resume detection", "",
                          "", true};
    render();
    // The health notice's button is plain "Dismiss"; with no driver client, the dismissal still
    // happens.
    ui.click("Dismiss", body());
    EXPECT_FALSE(healthBanner.has_value());
}

// The same, with the fake driver behind a real driver client and the driver counted as loaded.
class UiDriverTest : public UiFrameTest {
protected:
    UiDriverTest() {
        port = driver.startOnFreePort();
        state.driverClient = steamvr::createDriverApi("127.0.0.1", port, port);
        // Under Wine the first answer of a fresh server can miss the 100 ms probe timeout.
        for (int attempt = 0; attempt < 5 && !state.driverClient->isConnected(); ++attempt) {
            state.driverClient->connect();
        }
        // Requests made while connecting are dropped, so sent() counts only what the test itself
        // causes.
        driver.clearRequests();
        state.configManager = core::createConfigManager();
        // These flags are set by hand, so each test starts with a loaded and running driver with
        // audio enabled, and no health poll is needed.
        state.driverLoaded = true;
        state.steamvrRunning = true;
        state.driverAudioEnabled = true;
    }

    // Counts the requests the fake driver recorded for exactly this method and path.
    std::size_t sent(const std::string& method, const std::string& path) const {
        return driver.requestsTo(method, path).size();
    }

    // Opens the device list and picks the named device.
    void chooseDevice(const std::string& name) {
        // One frame is drawn after each click: first for the popup to open so the entry can be
        // found, then for the choice to show.
        ui.click("##Dev", body());
        render();
        ui.clickText(name, body());
        render();
    }

    // Derived members are destroyed before the base's, so the fake driver stops before state and
    // its driver client go.
    FakeDriver driver;
    int port = -1;
};

// Two devices, the first marked default; most device tests use this reply.
constexpr const char* kTwoDevices =
    R"({"devices":[{"id":"mic-a","name":"Mic A","isDefault":true},{"id":"mic-b","name":"Mic B","isDefault":false}]})";

TEST_F(UiDriverTest, StatusLinesWithTheDriverLoaded) {
    ASSERT_TRUE(state.driverClient->isConnected());
    render();
    EXPECT_TRUE(drawnIn(ui, "Driver: Connected", kGreen));
    EXPECT_TRUE(drawnIn(ui, "Driver: Loaded", kGreen));
    EXPECT_TRUE(drawnIn(ui, "SteamVR: Running", kGreen));
    EXPECT_FALSE(ui.item("##Time")->disabled);
    EXPECT_FALSE(ui.item("Train Pattern")->disabled);
    ui.hover("##Time", body());
    EXPECT_EQ(ui.text(kDriverNotLoadedTooltip), nullptr);
}

// The right edge Clear must stay within is the display width less the window's side padding.
TEST_F(UiDriverTest, ClearStaysBesideAnErrorOfAnyLengthWithinTheWindow) {
    const float windowRight = ImGui::GetIO().DisplaySize.x - ImGui::GetStyle().WindowPadding.x;
    const struct {
        const char* name;
        std::string error;
    } cases[] = {
        {"words", "capture_failed: the audio endpoint stopped delivering buffers while the headset microphone was "
                  "in use by another application; reopen the device or pick another one"},
        {"one long word", std::string(200, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Guards that each case is long enough to wrap, so the layout checks below test a wrapped
        // error.
        ASSERT_GE(c.error.size(), 150u);
        state.driverLastError = c.error;
        render();
        const UiText* error = ui.text(c.error);
        const UiItem* clear = ui.item("Clear");
        ASSERT_NE(error, nullptr) << ui.allText();
        ASSERT_NE(clear, nullptr);
        // Taller than two font heights means the error wrapped to at least three lines.
        EXPECT_GT(error->max.y - error->min.y, 2 * ImGui::GetFontSize()) << "wrapped";
        EXPECT_LE(error->max.x, clear->min.x);
        EXPECT_LE(clear->max.x, windowRight);
        // The button's top must lie above the end of the error's first line, so Clear sits beside
        // the text's start rather than below it.
        EXPECT_LT(clear->min.y, error->min.y + ImGui::GetFontSize()) << "beside the first line";
        EXPECT_EQ(clear->max.x - clear->min.x, 80.0f);

        // The fake's default reply is taken as accepted, so each click adds one request and clears
        // the error.
        const std::size_t before = sent("POST", "/state/clear-error");
        ui.click("Clear", body());
        EXPECT_EQ(sent("POST", "/state/clear-error"), before + 1);
        EXPECT_FALSE(state.driverLastError.has_value());
    }

    // A short error keeps its one line with the button right after it.
    state.driverLastError = "capture_failed";
    render();
    const UiText* error = ui.text("capture_failed");
    const UiItem* clear = ui.item("Clear");
    ASSERT_NE(error, nullptr);
    ASSERT_NE(clear, nullptr);
    // Exactly one font height: a short error is not wrapped.
    EXPECT_EQ(error->max.y - error->min.y, ImGui::GetFontSize());
    // Clear follows a short error at exactly one ItemSpacing.x.
    EXPECT_EQ(clear->min.x, error->max.x + ImGui::GetStyle().ItemSpacing.x);
}

TEST_F(UiDriverTest, ClearAndDismissClearTheDriverErrorOnlyWhenTheDriverAccepts) {
    state.driverLastError = "capture_failed";
    render();
    // With a 500 reply the request is still sent, but the error must stay, because only an
    // accepted clear removes it.
    driver.setReply("POST", "/state/clear-error", {500, "{}"});
    ui.click("Clear", body());
    EXPECT_EQ(sent("POST", "/state/clear-error"), 1u);
    EXPECT_EQ(state.driverLastError, "capture_failed");

    // Back to the default replies, which the client takes as accepted.
    driver.resetReplies();
    ui.click("Clear", body());
    EXPECT_EQ(sent("POST", "/state/clear-error"), 2u);
    EXPECT_FALSE(state.driverLastError.has_value());
    render();
    EXPECT_EQ(ui.text("Last error"), nullptr);

    // Dismiss sends the same request and hides the notice whatever the driver answered.
    state.driverLastError = "capture_failed";
    healthBanner = Banner{BannerKind::DriverError, "capture_failed", "", "", true};
    // The driver refuses again, so the notice goes while driverLastError keeps its value.
    driver.setReply("POST", "/state/clear-error", {500, "{}"});
    render();
    ui.click("Dismiss", body());
    EXPECT_EQ(sent("POST", "/state/clear-error"), 3u);
    EXPECT_FALSE(healthBanner.has_value());
    EXPECT_EQ(state.driverLastError, "capture_failed");
}

TEST_F(UiDriverTest, NoticeActionButtonIsShownWithItsLabel) {
    healthBanner = Banner{BannerKind::MicBlocked, "Mic access blocked", "Open Windows mic settings",
                          "ms-settings:privacy-microphone", true};
    render();
    EXPECT_NE(ui.item("Open Windows mic settings"), nullptr);
    EXPECT_NE(ui.item("Dismiss"), nullptr);

    // Removing only the URI removes the action button, though the label remains.
    healthBanner->actionUri.clear();
    render();
    EXPECT_EQ(ui.item("Open Windows mic settings"), nullptr) << "an action needs both label and URI";
}

TEST_F(UiDriverTest, DevicesAreFetchedOnceAndAFailedFetchIsRepeated) {
    // A failed fetch leaves devicesLoaded false, so each frame asks again: two frames, two GETs.
    driver.setReply("GET", "/devices", {500, "{}"});
    render();
    render();
    EXPECT_EQ(sent("GET", "/devices"), 2u);
    EXPECT_FALSE(state.devicesLoaded);
    EXPECT_NE(ui.text("Loading devices..."), nullptr);

    driver.setReply("GET", "/devices", {200, kTwoDevices});
    // Once a fetch succeeds, no further frame fetches: three GETs after four frames.
    render();
    render();
    EXPECT_EQ(sent("GET", "/devices"), 3u);
    EXPECT_TRUE(state.devicesLoaded);
    EXPECT_NE(ui.text("Mic A"), nullptr) << ui.allText();

    // Clearing devicesLoaded alone does not cause a fetch while the driver is not loaded.
    state.driverLoaded = false;
    state.devicesLoaded = false;
    render();
    EXPECT_EQ(sent("GET", "/devices"), 3u) << "no fetch while the driver is not loaded";
}

TEST_F(UiDriverTest, ChoosingAnotherDeviceSendsItAndStoresItWhenAccepted) {
    driver.setReply("GET", "/devices", {200, kTwoDevices});
    render();
    chooseDevice("Mic B");
    // The choice is first sent to the driver, and after it accepts, the id is stored as a wide
    // string in the configuration.
    ASSERT_EQ(sent("PUT", "/settings"), 1u);
    EXPECT_EQ(state.configManager->config().audio.deviceId, L"mic-b");
    EXPECT_NE(ui.text("Mic B"), nullptr) << "the list shows the configured device";

    // Picking the entry that is already configured sends no second PUT.
    chooseDevice("Mic B");
    EXPECT_EQ(sent("PUT", "/settings"), 1u) << "the device already chosen sends nothing";
}

// Names contain "##" and a "%s", which ImGui would treat as an ID marker and a format if passed as
// labels; they must be drawn whole, and two devices with the same name must stay two entries.
TEST_F(UiDriverTest, DeviceNamesAreShownWholeAndEntriesOfOneNameStayTwo) {
    driver.setReply("GET", "/devices",
                    {200, R"json({"devices":[{"id":"usb-1","name":"Mic ##2 (USB)","isDefault":true},)json"
                          R"json({"id":"usb-2","name":"Mic ##2 (USB)","isDefault":false},)json"
                          R"json({"id":"line","name":"Line ### 100%s","isDefault":false}]})json"});
    render();
    EXPECT_NE(ui.text("Mic ##2 (USB)"), nullptr) << "the closed list shows the whole name\n" << ui.allText();

    ui.click("##Dev", body());
    render();
    std::vector<const UiText*> entries;
    for (const UiText& piece : ui.texts()) {
        if (piece.text == "Mic ##2 (USB)") entries.push_back(&piece);
    }
    ASSERT_GE(entries.size(), 2u) << ui.allText();
    EXPECT_GT(entries[1]->min.y, entries[0]->min.y) << "two entries, one below the other";
    EXPECT_NE(ui.text("Line ### 100%s"), nullptr) << ui.allText();

    // The second same-named entry is clicked by the centre of its rectangle, since clicking by
    // text cannot tell the two apart.
    ui.clickAt(ImVec2((entries[1]->min.x + entries[1]->max.x) / 2, (entries[1]->min.y + entries[1]->max.y) / 2),
               body());
    render();
    ASSERT_EQ(sent("PUT", "/settings"), 1u) << "the second entry is a choice of its own";
    EXPECT_EQ(state.configManager->config().audio.deviceId, L"usb-2");
    EXPECT_NE(ui.text("Mic ##2 (USB)"), nullptr);

    chooseDevice("Line ### 100%s");
    EXPECT_EQ(state.configManager->config().audio.deviceId, L"line");
}

// What the driver sends can hold line breaks and other controls; each place in the window that
// shows the driver's text draws it on its own one line, the controls as escapes.
TEST_F(UiDriverTest, DriverTextIsDrawnOnOneLineWithItsControlsEscaped) {
    // The raw text, how it must look when drawn, and the same text as a JSON string value for the
    // fake device reply.
    const std::string sent = "Mic\nArray\r\t\x1b[2J C:\\Audio \xC3\xA4";
    const std::string shown = "Mic\\nArray\\r\\t\\x1b[2J C:\\Audio \xC3\xA4";
    const std::string sentJson = "Mic\\nArray\\r\\t\\u001b[2J C:\\\\Audio \xC3\xA4";
    const struct {
        const char* name;
        std::function<void()> give;
        std::string line;
        // Height limit in frame heights; only the version notice, whose text is longer, may wrap
        // to two.
        int lines = 1;  // as wrapped to the window's width
    } cases[] = {
        {"device name, closed list",
         [&] {
             driver.setReply("GET", "/devices",
                             {200, R"({"devices":[{"id":"a","name":")" + sentJson + R"(","isDefault":true}]})"});
             // Clearing devicesLoaded makes the next frame fetch the list with the new reply.
             state.devicesLoaded = false;
         },
         shown},
        {"detection state", [&] { state.detectionState = sent; }, "State: " + shown},
        {"last error", [&] { state.driverLastError = sent; }, shown},
        {"health notice", [&] { healthBanner = Banner{BannerKind::DriverError, sent, "", "", true}; }, shown},
        {"version notice",
         [&] { versionBanner = computeVersionBanner("1.6.0", sent); },
         "Version mismatch -- driver v" + shown + " vs client v1.6.0. Reinstall recommended.", 2},
        {"refused setting",
         [&] {
             state.invalidField = sent;
             state.invalidMessage = sent;
             // Ten seconds ahead keeps the refused-setting line on screen during the two frames.
             state.invalidUntil = std::chrono::steady_clock::now() + 10s;
         },
         "Invalid " + shown + ": " + shown},
        {"training error", [&] { state.trainingUi.progress.lastError = sent; }, shown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.give();
        // Two frames are drawn before checking, so the check does not rely on data fetched in a
        // frame being drawn in that same frame.
        render();
        render();
        const UiText* line = ui.text(c.line);
        ASSERT_NE(line, nullptr) << ui.allText();
        const float oneLine = ImGui::GetFrameHeight();
        // At most the allowed number of frame heights, so an escaped newline has not started a
        // line of its own.
        EXPECT_LE(line->max.y - line->min.y, c.lines * oneLine) << "no line of its own for a control";
        // Cases are not undone, so each frame still shows the earlier cases' text and every piece
        // is checked again; a piece starting with "Array" would mean the newline broke the line.
        for (const UiText& piece : ui.texts()) {
            EXPECT_NE(piece.text.rfind("Array", 0), 0u) << "a line of its own: " << piece.text;
        }
    }

    // The notice and errors are cleared so the later pass over the open list checks its entries,
    // not the same text drawn elsewhere.
    healthBanner.reset();
    state.driverLastError.reset();
    state.trainingUi.progress.lastError.reset();
    render();
    ui.click("##Dev", body());
    render();
    std::size_t entries = 0;
    for (const UiText& piece : ui.texts()) {
        EXPECT_NE(piece.text.rfind("Array", 0), 0u) << "the open list: a line of its own: " << piece.text;
        if (piece.text != shown) continue;
        ++entries;
        EXPECT_LE(piece.max.y - piece.min.y, ImGui::GetFrameHeight()) << "the open list's entry on one line";
    }
    EXPECT_GE(entries, 1u) << ui.allText();
}

// A list that was loaded while the driver was up is greyed once the driver goes, with the same
// tooltip, and clicking it neither opens it nor sends anything.
TEST_F(UiDriverTest, LoadedDeviceListIsGreyedWithItsTooltipWhileTheDriverIsNotLoaded) {
    driver.setReply("GET", "/devices", {200, kTwoDevices});
    render();
    ASSERT_TRUE(state.devicesLoaded);
    state.driverLoaded = false;
    render();
    ASSERT_NE(ui.item("##Dev"), nullptr);
    EXPECT_TRUE(ui.item("##Dev")->disabled);
    ui.hover("##Dev", body());
    EXPECT_NE(ui.text(kDriverNotLoadedTooltip), nullptr) << ui.allText();

    ui.click("##Dev", body());
    render();
    EXPECT_EQ(ui.item("Mic B"), nullptr) << "the greyed list does not open";
    EXPECT_EQ(sent("PUT", "/settings"), 0u);
}

TEST_F(UiDriverTest, UnknownConfiguredDeviceShowsTheFirstAndChoosingItSendsNothing) {
    // A configured id that no listed device has makes the closed list show the first device.
    state.configManager->config().audio.deviceId = L"gone";
    driver.setReply("GET", "/devices", {200, kTwoDevices});
    render();
    EXPECT_NE(ui.text("Mic A"), nullptr);
    // Choosing the shown first entry counts as choosing the current one, so no PUT is sent.
    chooseDevice("Mic A");
    EXPECT_EQ(sent("PUT", "/settings"), 0u);
}

TEST_F(UiDriverTest, RefusedDeviceChoiceLeavesTheConfigurationAndExplains) {
    driver.setReply("GET", "/devices", {200, kTwoDevices});
    // A 400 with an empty body: the line falls back to the field name and "validation rejected".
    driver.setReply("PUT", "/settings", {400, "{}"});
    render();
    chooseDevice("Mic B");
    EXPECT_EQ(sent("PUT", "/settings"), 1u);
    // The refused choice is not stored, and the list goes back to the configured default.
    EXPECT_TRUE(state.configManager->config().audio.deviceId.empty());
    EXPECT_TRUE(drawnIn(ui, "Invalid audio.deviceId: validation rejected", kOrange));
    EXPECT_NE(ui.text("Mic A"), nullptr);

    // Setting the expiry to now hides the line in the next frame.
    state.invalidUntil = std::chrono::steady_clock::now();
    render();
    EXPECT_EQ(ui.textStartingWith("Invalid "), nullptr) << "shown for 3 s only";

    LogCapture log;
    // A 500 shows no invalid line; it is logged as a warning, and the configuration stays
    // unchanged.
    driver.setReply("PUT", "/settings", {500, "{}"});
    chooseDevice("Mic B");
    EXPECT_TRUE(log.contains(common::LogLevel::WARN, "Device PUT /settings non-Ok: status=3"));
    EXPECT_TRUE(state.configManager->config().audio.deviceId.empty());
}

TEST_F(UiDriverTest, DetectionTimeIsSentAndStoredWhenAccepted) {
    render();
    // Dragging to the slider's end gives 1000 ms, set in both the UI state and the configuration
    // after the driver accepts the PUT.
    ui.drag("##Time", 0.5f, 1.0f, body());
    EXPECT_EQ(state.detectionTimeMs, 1000);
    EXPECT_EQ(state.configManager->config().detection.minDurationMs, 1000);
    const auto puts = driver.requestsTo("PUT", "/settings");
    ASSERT_FALSE(puts.empty());
    // The last PUT body must carry the new value in the detection settings JSON.
    EXPECT_NE(puts.back().body.find("\"minDurationMs\":1000"), std::string::npos) << puts.back().body;
    render();
    EXPECT_NE(ui.text("Detection Time: 1000 ms"), nullptr);
}

TEST_F(UiDriverTest, RefusedDetectionTimeJumpsBackToTheAcceptedValue) {
    state.configManager->config().detection.minDurationMs = 400;
    state.detectionTimeMs = 400;
    // The 400 body names the field and the reason, which the orange line repeats as given.
    driver.setReply("PUT", "/settings",
                    {400, R"({"field":"detection.minDurationMs","reason":"must be at most 800"})"});
    render();
    ui.drag("##Time", 0.5f, 1.0f, body());
    // At least one PUT, since a drag may send more than one while it moves.
    EXPECT_GE(sent("PUT", "/settings"), 1u);
    // After the refusal, both the slider and the configuration go back to 400, the value last
    // accepted.
    EXPECT_EQ(state.detectionTimeMs, 400);
    EXPECT_EQ(state.configManager->config().detection.minDurationMs, 400);
    EXPECT_TRUE(drawnIn(ui, "Invalid detection.minDurationMs: must be at most 800", kOrange));

    LogCapture log;
    driver.setReply("PUT", "/settings", {500, "{}"});
    // With a 500 the slider also stays at 400, and only a warning is logged.
    ui.drag("##Time", 0.5f, 0.0f, body());
    EXPECT_EQ(state.detectionTimeMs, 400);
    EXPECT_TRUE(log.contains(common::LogLevel::WARN, "Detection time PUT /settings non-Ok: status=3"));
}

// The reply to /training/start decides whether a run starts and what message is set; a 409 for a
// run already going counts as active, and 503 gives a message only when its error is
// audio_disabled.
TEST_F(UiDriverTest, TrainPatternByStartResult) {
    const struct {
        const char* name;
        FakeReply reply;
        bool active;
        const char* message;
    } cases[] = {
        {"started", {200, "{}"}, true, nullptr},
        {"audio disabled", {503, R"({"error":"audio_disabled","reason":"off"})"}, false,
         "Driver audio is disabled - enable in driver settings to train"},
        {"other 503", {503, R"({"error":"busy"})"}, false, nullptr},
        {"already running", {409, R"({"error":"training_active"})"}, true, "Training already in progress"},
        {"refused", {400, "{}"}, false, nullptr},
    };
    for (const auto& c : cases) {
        // Each case starts from a default TrainingUiState, so no run or message carries over.
        state.trainingUi = TrainingUiState{};
        driver.setReply("POST", "/training/start", c.reply);
        render();
        ui.click("Train Pattern", body());
        EXPECT_EQ(state.trainingUi.active, c.active) << c.name;
        if (c.message) {
            EXPECT_EQ(state.trainingUi.statusMessage, c.message) << c.name;
            EXPECT_TRUE(drawnIn(ui, c.message, kOrange)) << c.name;
        } else {
            EXPECT_TRUE(state.trainingUi.statusMessage.empty()) << c.name;
        }
    }
    // One start request per case, five in all.
    EXPECT_EQ(sent("POST", "/training/start"), 5u);
}

TEST_F(UiDriverTest, StartedRunShowsTheCollectingPlaceholderAndIsPolledAtOnce) {
    render();
    const auto before = std::chrono::steady_clock::now();
    ui.click("Train Pattern", body());
    const auto after = std::chrono::steady_clock::now();
    ASSERT_TRUE(state.trainingUi.active);
    // Before any progress comes back, the run shows a collecting placeholder with a target of 100.
    EXPECT_EQ(state.trainingUi.progress.state, "collecting");
    EXPECT_EQ(state.trainingUi.progress.target, 100u);
    // The last training poll is set 200 ms before the click, so the next poll is already due.
    EXPECT_GE(state.lastTrainingPoll, before - 200ms);
    EXPECT_LE(state.lastTrainingPoll, after - 200ms);
    render();
    EXPECT_TRUE(drawnIn(ui, "Cover mic now!", kOrange));
    EXPECT_NE(ui.text("0/100 samples"), nullptr) << ui.allText();
    // While a run is active the train button is replaced by the run's screen.
    EXPECT_EQ(ui.item("Train Pattern"), nullptr);

    driver.setReply("POST", "/training/cancel", {500, "{}"});
    ui.click("Cancel Training", body());
    EXPECT_EQ(sent("POST", "/training/cancel"), 1u);
    // Cancel ends the run locally even though the driver answered 500.
    EXPECT_FALSE(state.trainingUi.active) << "the window leaves the run whatever the driver answered";
}

TEST_F(UiDriverTest, ProgressScreens) {
    state.trainingUi.active = true;
    state.trainingUi.progress.state = "collecting";
    state.trainingUi.progress.samplesCollected = 37;
    render();
    EXPECT_NE(ui.text("37/100 samples"), nullptr);

    // A zero target draws "0/0" instead of failing on the ratio.
    state.trainingUi.progress.target = 0;
    state.trainingUi.progress.samplesCollected = 0;
    render();
    EXPECT_NE(ui.text("0/0 samples"), nullptr);

    state.trainingUi.progress.state = "computing";
    render();
    EXPECT_NE(ui.text("Computing thresholds..."), nullptr);
    EXPECT_NE(ui.text("Computing"), nullptr);

    // An active run in a state the screen does not know draws neither the train nor the cancel
    // button.
    state.trainingUi.progress.state = "finalized";
    render();
    EXPECT_EQ(ui.item("Train Pattern"), nullptr) << "an active run in another state draws nothing";
    EXPECT_EQ(ui.item("Cancel Training"), nullptr);
}

TEST_F(UiDriverTest, PreviewRecomputeConfirmAndDiscard) {
    state.trainingUi.active = true;
    state.trainingUi.progress.state = "ready";
    steamvr::ThresholdsPreview preview;
    preview.sensitivity = 0.7f;
    preview.energyThreshold = 0.0123f;
    preview.spectralProfile.mean = 0.5f;
    preview.spectralProfile.stddev = 0.1f;
    preview.spectralProfile.size = 64;
    state.trainingUi.progress.thresholdsPreview = preview;
    state.trainingUi.recomputeSensitivity = 0.25f;
    render();
    // Formats seen here: sensitivity with two decimals, energy with four, spectral mean and stddev
    // with three.
    EXPECT_NE(ui.text("Sensitivity: 0.70"), nullptr) << ui.allText();
    EXPECT_NE(ui.text("Energy threshold: 0.0123"), nullptr);
    EXPECT_NE(ui.text("Spectral profile: mean 0.500, stddev 0.100, 64 bins"), nullptr);
    EXPECT_NE(ui.text("0.25"), nullptr) << "the recompute slider shows its value";

    driver.setReply("POST", "/training/recompute", {400, "{}"});
    ui.click("Recompute Thresholds", body());
    const auto recomputes = driver.requestsTo("POST", "/training/recompute");
    ASSERT_EQ(recomputes.size(), 1u);
    // The recompute request carries the slider's value, not the preview's own sensitivity.
    EXPECT_NE(recomputes[0].body.find("0.25"), std::string::npos) << recomputes[0].body;
    // A refused recompute sets a message and leaves the run going.
    EXPECT_EQ(state.trainingUi.statusMessage, "Invalid sensitivity: must be between 0.0 and 1.0");
    EXPECT_TRUE(state.trainingUi.active);

    ui.click("Confirm & Save", body());
    EXPECT_EQ(sent("POST", "/training/finalize"), 1u);
    // An accepted finalize leaves the run active; it ends when a later progress poll reports it.
    EXPECT_TRUE(state.trainingUi.active) << "accepted: the progress poll ends the run";

    driver.setReply("POST", "/training/finalize", {409, R"({"error":"no_preview"})"});
    ui.click("Confirm & Save", body());
    // A 409 finalize ends the run and asks the user to train again.
    EXPECT_FALSE(state.trainingUi.active);
    EXPECT_EQ(state.trainingUi.statusMessage, "Could not save profile - try training again");
    render();
    EXPECT_TRUE(drawnIn(ui, "Could not save profile - try training again", kOrange));

    state.trainingUi.active = true;
    // Without a preview, the thresholds are not drawn, and only Discard Preview is offered, which
    // sends a cancel and ends the run.
    state.trainingUi.progress.thresholdsPreview.reset();
    render();
    EXPECT_EQ(ui.textStartingWith("Sensitivity:"), nullptr);
    EXPECT_NE(ui.item("Discard Preview"), nullptr);
    ui.click("Discard Preview", body());
    EXPECT_EQ(sent("POST", "/training/cancel"), 1u);
    EXPECT_FALSE(state.trainingUi.active);
}

// A poll that finds the run idle or in an unknown state ends it locally: the timeout code gets a
// readable line in kRed, other errors are shown raw, and a state with no error shows nothing.
TEST_F(UiDriverTest, RunThatTheDriverReportsIdleGivesTrainPatternBackWithTheDriversError) {
    const struct {
        const char* name;
        const char* progress;
        const char* shown;
    } cases[] = {
        {"timed out", R"({"state":"idle","last_error":"training_timed_out_no_samples"})",
         "Training timed out - no samples collected in 30 s"},
        {"other error", R"({"state":"idle","last_error":"capture_device_lost"})", "capture_device_lost"},
        {"a state the screen does not draw", R"({"state":"warming_up"})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state.trainingUi = TrainingUiState{};
        state.trainingUi.active = true;
        state.trainingUi.progress.state = "collecting";
        driver.setReply("GET", "/training/progress", {200, c.progress});
        // Only the progress of the shown run is due.
        const auto now = std::chrono::steady_clock::now();
        // The other poll times are set to now so they are not due, while training is 200 ms old,
        // so pollDriverHealth fetches only the training progress.
        state.lastHealthProbe = state.lastStatePoll = state.lastLevelPoll = now;
        state.lastTrainingPoll = now - 200ms;
        state.pollDriverHealth();
        render();
        EXPECT_FALSE(state.trainingUi.active);
        ASSERT_NE(ui.item("Train Pattern"), nullptr) << ui.allText();
        EXPECT_FALSE(ui.item("Train Pattern")->disabled);
        if (c.shown) {
            EXPECT_TRUE(drawnIn(ui, c.shown, kRed));
        }

        // The error stays until the next run starts.
        render();
        if (c.shown) {
            EXPECT_TRUE(drawnIn(ui, c.shown, kRed));
        }
        // Starting a new run clears the previous error from the screen.
        driver.setReply("POST", "/training/start", {200, "{}"});
        ui.click("Train Pattern", body());
        render();
        EXPECT_TRUE(drawnIn(ui, "Cover mic now!", kOrange));
        if (c.shown) {
            EXPECT_EQ(ui.text(c.shown), nullptr);
        }
    }
}

TEST_F(UiDriverTest, ProfileStatusAndTheTimeoutLine) {
    // The profile status comes from profileLoaded, and a stored training timeout is shown in kRed
    // even with no run active; drawing sends no start request.
    state.profileLoaded = true;
    state.trainingUi.progress.lastError = "training_timed_out_no_samples";
    render();
    EXPECT_TRUE(drawnIn(ui, "Status: Profile trained and ready", kGreen));
    EXPECT_TRUE(drawnIn(ui, "Training timed out - no samples collected in 30 s", kRed));
    EXPECT_EQ(sent("POST", "/training/start"), 0u);
}

}  // namespace
