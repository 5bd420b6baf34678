/*
 * Runs Dear ImGui frames with no renderer, records each item the library reports through its
 * test-engine hooks and each piece of text it writes to its text log, and lets tests find widgets
 * by label or text and inject mouse input at their centres. frame() points recordedItems and
 * recordedTexts at its own storage for one frame only, so the hooks and ImFileWrite record during
 * a frame and return at once otherwise. Items are copied into items_ after Render, while texts go
 * straight into texts_; both hold only the last frame.
 */
#include "tests/client/ui_harness.h"

#include <map>
#include <stdexcept>

#include "imgui_internal.h"

namespace {

// One item's state while a frame is recorded; the label stays empty unless
// ImGuiTestEngineHook_ItemInfo later reports one for the same ID.
struct RecordedItem {
    ImRect rect;
    bool disabled = false;
    std::string label;
};

// The hooks below are called by Dear ImGui with no user pointer, so the frame
// being recorded lives here.
std::map<ImGuiID, RecordedItem>* recordedItems = nullptr;
std::vector<quorin::test::UiText>* recordedTexts = nullptr;
// Dear ImGui only needs a non-null handle for its text log; nothing is ever read through it.
UiTextLogFile* const textLogFile = reinterpret_cast<UiTextLogFile*>(&recordedTexts);

// Strips only leading spaces, which the text log adds as indentation: "   OK" of size 5 gives
// start 3 and returns "OK". Trailing characters and line ends are kept.
std::string withoutIndentation(const char* data, std::size_t size) {
    std::size_t start = 0;
    while (start < size && data[start] == ' ') {
        ++start;
    }
    return std::string(data + start, size - start);
}

}  // namespace

// operator[] creates the entry the first time an ID is seen, and a later item with the same ID in
// the same frame overwrites its rectangle and disabled flag.
void ImGuiTestEngineHook_ItemAdd(ImGuiContext*, ImGuiID id, const ImRect& bb, const ImGuiLastItemData* itemData) {
    if (recordedItems == nullptr) {
        return;
    }
    RecordedItem& item = (*recordedItems)[id];
    item.rect = bb;
    item.disabled = itemData != nullptr && (itemData->InFlags & ImGuiItemFlags_Disabled) != 0;
}

// Labels attach only to IDs that ItemAdd has already recorded in this frame; info for any other ID
// is dropped.
void ImGuiTestEngineHook_ItemInfo(ImGuiContext*, ImGuiID id, const char* label, ImGuiItemStatusFlags) {
    if (recordedItems == nullptr || label == nullptr) {
        return;
    }
    auto found = recordedItems->find(id);
    if (found != recordedItems->end()) {
        found->second.label = label;
    }
}

void ImGuiTestEngineHook_Log(ImGuiContext*, const char*, ...) {}

const char* ImGuiTestEngine_FindItemDebugLabel(ImGuiContext*, ImGuiID) { return nullptr; }

// Every open returns the same non-null handle whatever the name, so the log opened by LogToFile
// writes into ImFileWrite below.
ImFileHandle ImFileOpen(const char*, const char*) { return textLogFile; }

bool ImFileClose(ImFileHandle) { return true; }

unsigned long long ImFileGetSize(ImFileHandle) { return static_cast<unsigned long long>(-1); }

unsigned long long ImFileRead(void*, unsigned long long, unsigned long long, ImFileHandle) { return 0; }

// Turns each log write into a UiText, reading the colours, disabled flag and last-item rectangle
// from the context at the moment the text is written, so colours pushed around a widget are
// captured with its text.
unsigned long long ImFileWrite(const void* data, unsigned long long size, unsigned long long count,
                               ImFileHandle file) {
    // Writes to any other handle, or writes outside frame(), report zero elements written.
    if (file != textLogFile || recordedTexts == nullptr) {
        return 0;
    }
    const std::string piece = withoutIndentation(static_cast<const char*>(data), static_cast<std::size_t>(size * count));
    // Blank pieces and bare line ends are not recorded but are still reported as fully written.
    if (piece.empty() || piece == "\r\n" || piece == "\n") {
        return count;
    }
    const ImGuiContext& g = *GImGui;
    quorin::test::UiText text;
    text.text = piece;
    text.color = g.Style.Colors[ImGuiCol_Text];
    text.buttonColor = g.Style.Colors[ImGuiCol_Button];
    // Uses the flags in force while the item is submitted, so text inside a disabled block counts
    // as disabled.
    text.disabled = (g.CurrentItemFlags & ImGuiItemFlags_Disabled) != 0;
    text.min = g.LastItemData.Rect.Min;
    text.max = g.LastItemData.Rect.Max;
    recordedTexts->push_back(text);
    return count;
}

namespace quorin::test {

namespace {

// Shared by every UiHarness instance; frame() clears it before each frame.
std::map<ImGuiID, RecordedItem> frameItems;

}  // namespace

UiHarness::UiHarness() {
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // No ini file is loaded or saved, so window positions never carry over from one run to the
    // next.
    io.IniFilename = nullptr;
    // LogToFile in frame() passes no name and falls back to this one; ImFileOpen ignores the
    // value.
    io.LogFilename = "ui-text";
    // Tall enough that no section is scrolled out of the window.
    io.DisplaySize = ImVec2(500.0f, 1200.0f);
    // NewFrame needs a positive frame time on every frame.
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    // Builds the font atlas on the CPU; with no renderer backend, nothing else would build it
    // before NewFrame.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    // Makes Dear ImGui call the ItemAdd and ItemInfo hooks above.
    context_->TestEngineHookItems = true;
}

UiHarness::~UiHarness() { ImGui::DestroyContext(context_); }

void UiHarness::frame(const std::function<void()>& body) {
    frameItems.clear();
    texts_.clear();
    // The hooks write only while these point somewhere; both are reset after Render, so calls
    // between frames record nothing.
    recordedItems = &frameItems;
    recordedTexts = &texts_;
    ImGui::NewFrame();
    // Starting the log right after NewFrame sends all text the body draws to ImFileWrite;
    // LogFinish closes it before Render.
    ImGui::LogToFile(-1, nullptr);
    body();
    ImGui::LogFinish();
    ImGui::Render();
    items_.clear();
    // The map iterates by ascending ID, so items_ is in ID order, not the order the widgets were
    // drawn in.
    for (const auto& [id, recorded] : frameItems) {
        items_.push_back(UiItem{id, recorded.label, recorded.rect.Min, recorded.rect.Max, recorded.disabled});
    }
    recordedItems = nullptr;
    recordedTexts = nullptr;
}

// Midpoint of the item's rectangle: min (10, 20) and max (110, 40) give (60, 30). It throws
// instead of returning null, so a missing widget fails the test at once.
ImVec2 UiHarness::center(const std::string& label) const {
    const UiItem* found = item(label);
    if (found == nullptr) {
        throw std::runtime_error("no widget labelled " + label);
    }
    return ImVec2((found->min.x + found->max.x) / 2.0f, (found->min.y + found->max.y) / 2.0f);
}

ImVec2 UiHarness::textCenter(const std::string& shown) const {
    const UiText* found = text(shown);
    if (found == nullptr) {
        throw std::runtime_error("no text " + shown);
    }
    return ImVec2((found->min.x + found->max.x) / 2.0f, (found->min.y + found->max.y) / 2.0f);
}

void UiHarness::click(const std::string& label, const std::function<void()>& body) { clickAt(center(label), body); }

void UiHarness::clickText(const std::string& shown, const std::function<void()>& body) {
    clickAt(textCenter(shown), body);
}

// Each input change gets its own frame so the press and release are not merged: the first frame
// moves the pointer, the second presses over the widget, the third releases.
void UiHarness::clickAt(ImVec2 at, const std::function<void()>& body) {
    ImGuiIO& io = ImGui::GetIO();
    io.AddMousePosEvent(at.x, at.y);
    frame(body);
    io.AddMouseButtonEvent(0, true);
    frame(body);
    io.AddMouseButtonEvent(0, false);
    frame(body);
}

// The second frame runs with the pointer position already known from the first, so hover state
// taken from the previous frame is current.
void UiHarness::hover(const std::string& label, const std::function<void()>& body) {
    const ImVec2 at = center(label);
    ImGui::GetIO().AddMousePosEvent(at.x, at.y);
    frame(body);
    frame(body);
}

void UiHarness::hoverText(const std::string& shown, const std::function<void()>& body) {
    const ImVec2 at = textCenter(shown);
    ImGui::GetIO().AddMousePosEvent(at.x, at.y);
    frame(body);
    frame(body);
}

void UiHarness::drag(const std::string& label, float fromFraction, float toFraction,
                     const std::function<void()>& body) {
    const UiItem* found = item(label);
    if (found == nullptr) {
        throw std::runtime_error("no widget labelled " + label);
    }
    // The press lands at the vertical middle; with min.x 100 and max.x 300, fractions 0.25 and
    // 0.75 give fromX 150 and toX 250. Fractions outside 0 to 1 land outside the widget.
    const float y = (found->min.y + found->max.y) / 2.0f;
    const float width = found->max.x - found->min.x;
    const float fromX = found->min.x + width * fromFraction;
    const float toX = found->min.x + width * toFraction;
    ImGuiIO& io = ImGui::GetIO();
    io.AddMousePosEvent(fromX, y);
    frame(body);
    io.AddMouseButtonEvent(0, true);
    frame(body);
    io.AddMousePosEvent(toX, y);
    frame(body);
    io.AddMouseButtonEvent(0, false);
    frame(body);
}

// Searches the last frame's items by label first; when several share a label, the one with the
// lowest ID wins because items_ is in ID order.
const UiItem* UiHarness::item(const std::string& label) const {
    for (const UiItem& found : items_) {
        if (found.label == label) return &found;
    }
    // Some widgets (the combo among them) report no label; they are found by the identifier their
    // label gives in the client's window.
    ImGuiWindow* window = ImGui::FindWindowByName("Quorin");
    if (window == nullptr) return nullptr;
    // GetID hashes the label with that window's current ID stack, so only items whose ID was made
    // directly in the window match.
    const ImGuiID id = window->GetID(label.c_str());
    for (const UiItem& found : items_) {
        if (found.id == id) return &found;
    }
    return nullptr;
}

const UiText* UiHarness::text(const std::string& shown) const {
    for (const UiText& piece : texts_) {
        if (piece.text == shown) {
            return &piece;
        }
    }
    return nullptr;
}

const UiText* UiHarness::textStartingWith(const std::string& prefix) const {
    for (const UiText& piece : texts_) {
        // rfind from position 0 can only match at the start, which makes this a prefix test; an
        // empty prefix matches the first text.
        if (piece.text.rfind(prefix, 0) == 0) {
            return &piece;
        }
    }
    return nullptr;
}

// Every piece is followed by a newline, the last one included.
std::string UiHarness::allText() const {
    std::string joined;
    for (const UiText& piece : texts_) {
        joined += piece.text;
        joined += '\n';
    }
    return joined;
}

}  // namespace quorin::test
