/*
 * Checks the builders of the dashboard binding documents and applyDashboardBindings. The two
 * exact-text tests pass a built document through writeJsonAtomically and compare the bytes on disk
 * with literal text, so any change to keys, key order, indentation or the marker fails them. The
 * other tests check three things: the controller type names the built documents, applying the sets
 * to any object puts the three action sets in and keeps only the current marker, and a document
 * that is not an object throws json::type_error and stays as it was.
 */
#include "bindings/bindings_patcher.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

using nlohmann::json;
using namespace quorin::bindings;
using namespace quorin::test;

namespace {

// The dashboard sets as they land on disk, four-space indented and keys sorted, at the depth of a
// "bindings" object inside a top-level document.
const std::string kWrittenDashboardSets = R"("/actions/lasermouse": {
            "poses": [
                {
                    "output": "/actions/lasermouse/in/Pointer",
                    "path": "/user/head/pose/raw"
                }
            ],
            "sources": [
                {
                    "inputs": {
                        "click": {
                            "output": "/actions/lasermouse/in/LeftClick"
                        }
                    },
                    "mode": "button",
                    "path": "/user/head/input/system"
                }
            ]
        },
        "/actions/lasermouse_secondary": {
            "poses": [],
            "sources": [
                {
                    "inputs": {
                        "click": {
                            "output": "/actions/lasermouse_secondary/in/SwitchLaserHand"
                        }
                    },
                    "mode": "button",
                    "path": "/user/head/input/system"
                }
            ]
        },
        "/actions/system": {
            "sources": [
                {
                    "inputs": {
                        "double": {
                            "output": "/actions/system/in/ToggleRoomView"
                        },
                        "single": {
                            "output": "/actions/system/in/ToggleDashboard"
                        }
                    },
                    "mode": "complex_button",
                    "path": "/user/head/input/system"
                }
            ]
        })";

// Writes the document into a fresh temporary folder, with an empty log callback, and returns the
// bytes read back. EXPECT_TRUE is used rather than ASSERT_TRUE because gtest's ASSERT macros only
// work in functions that return void.
std::string written(const json& document) {
    TempDir dir;
    EXPECT_TRUE(writeJsonAtomically(dir / "doc.json", document, PatchLogFn{}));
    return readFile(dir / "doc.json");
}

TEST(ControllerTypeDocuments, LighthouseBindingsAreWrittenExactly) {
    // kWrittenDashboardSets already carries the eight-space indentation of its later lines, so
    // only the first set's indentation has to come from this literal, right after the line with
    // "bindings".
    const std::string expected = R"json({
    "action_manifest_version": 0,
    "alias_info": {},
    "app_key": "openvr.component.vrcompositor",
    "bindings": {
        )json" + kWrittenDashboardSets + R"json(
    },
    "category": "steamvr_input",
    "controller_type": "lighthouse_hmd",
    "description": "",
    "name": "Quorin HMD dashboard bindings (lighthouse_hmd)",
    "options": {},
    "quorin_patched_v2": true,
    "simulated_actions": []
})json";
    // Compares bytes, so the sorted keys, the four-space indentation and the missing final newline
    // all count.
    EXPECT_EQ(written(buildControllerBindingsDoc("lighthouse_hmd")), expected);
}

TEST(ControllerTypeDocuments, LighthouseInputProfileIsWrittenExactly) {
    const std::string expected = R"({
    "controller_type": "lighthouse_hmd",
    "default_bindings": [
        {
            "app_key": "openvr.component.vrcompositor",
            "binding_url": "vrcompositor_bindings_lighthouse_hmd.json"
        }
    ],
    "input_bindingui_mode": "hmd",
    "input_source": {
        "/input/system": {
            "order": 1,
            "type": "button"
        },
        "/pose/raw": {
            "type": "pose"
        }
    },
    "jsonid": "input_profile",
    "quorin_patched_v2": true
})";
    // binding_url is "vrcompositor_bindings_" + controller type + ".json". Here that gives
    // vrcompositor_bindings_lighthouse_hmd.json.
    EXPECT_EQ(written(buildInputProfileDoc("lighthouse_hmd")), expected);
}

TEST(ControllerTypeDocuments, NameTheControllerTypeTheyAreBuiltFor) {
    // Any controller type string works. With "knuckles" the name ends in "(knuckles)" and the
    // binding URL becomes vrcompositor_bindings_knuckles.json.
    const json bindings = buildControllerBindingsDoc("knuckles");
    EXPECT_EQ(bindings["controller_type"], "knuckles");
    EXPECT_EQ(bindings["name"], "Quorin HMD dashboard bindings (knuckles)");
    const json profile = buildInputProfileDoc("knuckles");
    EXPECT_EQ(profile["controller_type"], "knuckles");
    EXPECT_EQ(profile["default_bindings"][0]["binding_url"], "vrcompositor_bindings_knuckles.json");
}

TEST(ApplyDashboardBindings, PutsTheThreeSetsAndOnlyTheCurrentMarker) {
    // The expected sets come from a built document. The test therefore holds only while
    // applyDashboardBindings puts in the same sets that buildControllerBindingsDoc builds.
    const json dashboardSets = buildControllerBindingsDoc("generic_hmd")["bindings"];
    struct Case {
        const char* name;
        const char* before;
        const char* expectedOtherKeys;  // the document after, without "bindings" and the marker
        const char* expectedOtherSets;  // "bindings" after, without the three sets
    } cases[] = {
        {"SteamVR's generic file",
         R"({"app_key": "openvr.component.vrcompositor", "bindings": {"/actions/lasermouse": {"sources": []}}})",
         R"({"app_key": "openvr.component.vrcompositor"})", "{}"},
        {"other action sets stay, the system set is replaced whole",
         R"({"bindings": {"/actions/main": {"sources": [1]}, "/actions/system": {"poses": [], "x": 1}}})", "{}",
         R"({"/actions/main": {"sources": [1]}})"},
        {"bindings that are an array", R"({"bindings": [1, 2], "name": "n"})", R"({"name": "n"})", "{}"},
        {"bindings that are null", R"({"bindings": null})", "{}", "{}"},
        {"the 2018 layout without bindings", R"({"action_binds": [], "filters": []})",
         R"({"action_binds": [], "filters": []})", "{}"},
        {"both markers", R"({"quorin_patched_v1": true, "quorin_patched_v2": true})", "{}", "{}"},
        {"current marker false", R"({"quorin_patched_v2": false})", "{}", "{}"},
        {"null document", "null", "{}", "{}"},
    };
    // Each case applies the sets, then checks the marker. It then strips the three sets,
    // "bindings" and the marker so that what is left can be compared whole with the expected JSON.
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        json document = json::parse(testCase.before);
        applyDashboardBindings(document);
        ASSERT_TRUE(document.is_object());
        EXPECT_EQ(document["quorin_patched_v2"], true);
        EXPECT_FALSE(document.contains("quorin_patched_v1"));
        // A copy, so that erasing sets does not alter the document that is checked later.
        json bindings = document["bindings"];
        for (const auto& [set, value] : dashboardSets.items()) {
            // Each set must equal the built one exactly. A set that was there before is replaced
            // whole: the "x" key in the second case's "/actions/system" must be gone.
            EXPECT_EQ(bindings[set], value) << set;
            bindings.erase(set);
        }
        EXPECT_EQ(bindings, json::parse(testCase.expectedOtherSets));
        document.erase("bindings");
        document.erase("quorin_patched_v2");
        // Every other top-level key survives untouched, and quorin_patched_v1 must not be among
        // them. A null document comes out as an empty object plus bindings and marker.
        EXPECT_EQ(document, json::parse(testCase.expectedOtherKeys));
    }
}

// Null is left out here because it is turned into an object. These values must throw before any
// edit, which is why each one still equals its parsed text afterwards.
TEST(ApplyDashboardBindings, RefusesDocumentsThatAreNotObjectsWithoutChangingThem) {
    for (const char* text : {"[1]", "\"text\"", "3", "true"}) {
        SCOPED_TRACE(text);
        json document = json::parse(text);
        EXPECT_THROW(applyDashboardBindings(document), json::type_error);
        EXPECT_EQ(document, json::parse(text));
    }
}

}  // namespace
