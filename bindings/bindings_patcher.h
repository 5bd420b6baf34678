// Patches and restores SteamVR's compositor bindings files, so that the headset's system button
// toggles the dashboard and clicks with a head-aimed laser pointer. Free functions without state:
// every operation reads SteamVR's files afresh and reports through the callback it is given.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorin::bindings {

// Receives one finished message: prefix, text and trailing newline. May be empty.
using PatchLogFn = std::function<void(const char*)>;

// Top-level boolean keys that mark the documents this program wrote or edited.
inline constexpr const char* kCurrentMarker = "quorin_patched_v2";
inline constexpr const char* kLegacyMarker = "quorin_patched_v1";

// Formats into a 1024-byte buffer (longer text is cut) and hands the result to the callback.
void formatAndLog(const PatchLogFn& log, const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));

// SteamVR's configuration folder, from the first runtime entry of openvrpaths.vrpath; an empty
// path after the reason was logged.
std::filesystem::path resolveSteamVrConfigDir(PatchLogFn log);

// Writes the document beside the target, flushes it to the disk and renames it over the target, so
// the target holds either its old content or the whole document, also after a power cut. Logs
// failures only.
bool writeJsonAtomically(const std::filesystem::path& target, const nlohmann::json& document, PatchLogFn log);

bool hasCurrentMarker(const nlohmann::json& document);
bool hasLegacyMarker(const nlohmann::json& document);

// Puts the three dashboard binding sets into the document's "bindings" and marks it current.
// Throws the JSON library's type error when the document is neither an object nor null.
void applyDashboardBindings(nlohmann::json& document);
nlohmann::json buildControllerBindingsDoc(const std::string& controllerType);
nlohmann::json buildInputProfileDoc(const std::string& controllerType);

// Resolves the folder, patches the generic HMD file and writes the "lighthouse_hmd" files. The
// client does not call it: its --patch-bindings mode runs the two steps below itself.
bool patchCompositorBindings(PatchLogFn log);
// Resolves the folder and restores it; true also when there was nothing to restore.
bool unpatchCompositorBindings(PatchLogFn log);

bool patchGenericHmdBindings(const std::filesystem::path& configDir, PatchLogFn log);
bool writeControllerTypeFiles(const std::filesystem::path& configDir, const std::string& controllerType,
                              PatchLogFn log);
bool unpatchGenericHmdBindings(const std::filesystem::path& configDir, PatchLogFn log);
void removeControllerTypeFiles(const std::filesystem::path& configDir, const std::string& controllerType,
                               PatchLogFn log);

}  // namespace quorin::bindings
