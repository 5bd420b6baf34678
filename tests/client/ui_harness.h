#pragma once

#include <functional>
#include <string>
#include <vector>

#include "imgui.h"

namespace quorin::test {

// One widget of the last frame, as Dear ImGui's item hooks reported it.
struct UiItem {
    ImGuiID id = 0;
    std::string label;
    ImVec2 min;
    ImVec2 max;
    bool disabled = false;
};

// One piece of text of the last frame with the colours it was drawn with, and the rectangle of
// the widget it belongs to.
struct UiText {
    std::string text;
    ImVec4 color;
    ImVec4 buttonColor;
    bool disabled = false;
    ImVec2 min;
    ImVec2 max;
};

// A headless Dear ImGui context: frames run without a renderer or a GPU,
// mouse input is injected, and each frame's widgets and texts are recorded.
class UiHarness {
public:
    UiHarness();
    ~UiHarness();
    UiHarness(const UiHarness&) = delete;
    UiHarness& operator=(const UiHarness&) = delete;

    // Runs one frame with `body` between NewFrame and Render.
    void frame(const std::function<void()>& body);

    // Moves the pointer onto the widget and presses and releases the left
    // button over three frames; the click lands in the last one.
    void click(const std::string& label, const std::function<void()>& body);
    // Rests the pointer on the widget for two frames.
    void hover(const std::string& label, const std::function<void()>& body);
    // Presses on the widget at a horizontal fraction of its width, drags to
    // another and releases.
    void drag(const std::string& label, float fromFraction, float toFraction, const std::function<void()>& body);
    void hoverText(const std::string& text, const std::function<void()>& body);
    // Clicks the widget that the first text equal to `text` belongs to, as click() does.
    void clickText(const std::string& text, const std::function<void()>& body);
    void clickAt(ImVec2 at, const std::function<void()>& body);

    const UiItem* item(const std::string& label) const;
    // The first text of the last frame equal to `text`, or null.
    const UiText* text(const std::string& text) const;
    // The first text of the last frame that starts with `prefix`, or null.
    const UiText* textStartingWith(const std::string& prefix) const;
    const std::vector<UiText>& texts() const { return texts_; }
    std::string allText() const;

private:
    ImVec2 center(const std::string& label) const;
    ImVec2 textCenter(const std::string& text) const;

    ImGuiContext* context_ = nullptr;
    std::vector<UiItem> items_;
    std::vector<UiText> texts_;
};

}  // namespace quorin::test
