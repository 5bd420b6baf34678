/*
 * Builds the JSON that binds the headset's system button to SteamVR's dashboard and a head-aimed
 * laser pointer. The three action sets come from one helper. They are either merged into an
 * existing bindings document or wrapped in a standalone bindings file for one controller type,
 * whose name the matching input profile points to.
 */
#include "bindings/bindings_patcher.h"
#include "platform/json/json_member.h"

namespace quorin::bindings {

namespace {

using nlohmann::json;

constexpr const char* kHeadSystemButton = "/user/head/input/system";
constexpr const char* kCompositorAppKey = "openvr.component.vrcompositor";

// Every source reads the head's system button. The mode decides which input keys apply: "button"
// with click, "complex_button" with single and double.
json buttonSource(const char* mode, json inputs) {
    return json{{"inputs", std::move(inputs)}, {"mode", mode}, {"path", kHeadSystemButton}};
}

// The pointer's pose is the head's raw pose, so the laser follows where the head looks.
json laserMouseSet() {
    return json{
        {"poses", json::array({json{{"output", "/actions/lasermouse/in/Pointer"}, {"path", "/user/head/pose/raw"}}})},
        {"sources", json::array({buttonSource("button", json{{"click", {{"output", "/actions/lasermouse/in/LeftClick"}}}})})},
    };
}

json laserMouseSecondarySet() {
    return json{
        {"poses", json::array()},
        {"sources", json::array({buttonSource(
                        "button", json{{"click", {{"output", "/actions/lasermouse_secondary/in/SwitchLaserHand"}}}})})},
    };
}

json systemSet() {
    return json{
        {"sources", json::array({buttonSource("complex_button",
                                              json{{"double", {{"output", "/actions/system/in/ToggleRoomView"}}},
                                                   {"single", {{"output", "/actions/system/in/ToggleDashboard"}}}})})},
    };
}

// Assigning replaces any set of the same name, so applying twice gives the same result. These keys
// are the ones unpatching erases.
void putDashboardSets(json& bindings) {
    bindings["/actions/lasermouse"] = laserMouseSet();
    bindings["/actions/lasermouse_secondary"] = laserMouseSecondarySet();
    bindings["/actions/system"] = systemSet();
}

}  // namespace

// A "bindings" value that is not an object is replaced, and other existing sets are kept. Dropping
// the legacy marker leaves only the current one.
void applyDashboardBindings(json& document) {
    if (!platform::isObjectMember(document, "bindings")) {
        document["bindings"] = json::object();
    }
    putDashboardSets(document["bindings"]);
    document.erase(kLegacyMarker);
    document[kCurrentMarker] = true;
}

json buildControllerBindingsDoc(const std::string& controllerType) {
    json bindings = json::object();
    putDashboardSets(bindings);
    return json{
        {"action_manifest_version", 0},
        {"alias_info", json::object()},
        {"app_key", kCompositorAppKey},
        {"bindings", std::move(bindings)},
        {"category", "steamvr_input"},
        {"controller_type", controllerType},
        {"description", ""},
        {"name", "Quorin HMD dashboard bindings (" + controllerType + ")"},
        {"options", json::object()},
        {kCurrentMarker, true},
        {"simulated_actions", json::array()},
    };
}

// The binding_url must equal the file name that the patcher writes the controller bindings under.
json buildInputProfileDoc(const std::string& controllerType) {
    return json{
        {"controller_type", controllerType},
        {"default_bindings",
         json::array({json{{"app_key", kCompositorAppKey},
                           {"binding_url", "vrcompositor_bindings_" + controllerType + ".json"}}})},
        {"input_bindingui_mode", "hmd"},
        {"input_source",
         json{{"/input/system", json{{"order", 1}, {"type", "button"}}}, {"/pose/raw", json{{"type", "pose"}}}}},
        {"jsonid", "input_profile"},
        {kCurrentMarker, true},
    };
}

}  // namespace quorin::bindings
