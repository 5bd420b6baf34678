#include "bindings/bindings_patcher.h"
#include "bindings/patch_support.h"
#include "logging/path_text.h"
#include "platform/json/json_member.h"

#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace quorin::bindings {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kGenericHmdFile = "vrcompositor_bindings_generic_hmd.json";
constexpr const char* kBackupSuffix = ".quorin_backup";
constexpr const char* kServedControllerType = "lighthouse_hmd";
constexpr const char* kDashboardSets[] = {"/actions/lasermouse", "/actions/lasermouse_secondary", "/actions/system"};

fs::path genericHmdPath(const fs::path& configDir) {
    return configDir / kGenericHmdFile;
}

fs::path controllerBindingsPath(const fs::path& configDir, const std::string& controllerType) {
    return configDir / pathFromUtf8("vrcompositor_bindings_" + controllerType + ".json");
}

fs::path inputProfilePath(const fs::path& configDir, const std::string& controllerType) {
    return configDir / pathFromUtf8(controllerType + "_profile.json");
}

std::string text(const fs::path& path) {
    return common::pathToUtf8(path);
}

// The generic file's read, which catches what the JSON library throws and logs it as a parse
// failure of the operation ("patch" or "unpatch") that read it.
std::optional<json> readGenericBindings(const fs::path& target, const char* operation, const PatchLogFn& log) {
    try {
        return readJsonFile(target);
    } catch (const std::exception& e) {
        formatAndLog(log, "Quorin[%s]: failed to parse %s: %s\n", operation, text(target).c_str(), e.what());
        return std::nullopt;
    }
}

enum class BackupState { Absent, Usable, NotBindings };

struct BackupCheck {
    BackupState state;
    std::string whyNotBindings;
};

// Patch and restore test the backup alike. A folder in its place is no backup, and neither is a
// file that opens but does not read as a JSON object (empty, cut short, not JSON, an array):
// restored, it would leave SteamVR's file without bindings. A file that cannot be opened (held by
// another program) counts as a backup, so it is never replaced; a restore from it reports the
// failing copy.
BackupCheck checkBackup(const fs::path& backup) {
    std::error_code ec;
    if (!fs::is_regular_file(backup, ec)) {
        return {BackupState::Absent, {}};
    }
    if (!std::ifstream(backup, std::ios::binary)) {
        return {BackupState::Usable, {}};
    }
    if (fs::file_size(backup, ec) == 0 && !ec) {
        return {BackupState::NotBindings, "empty file"};
    }
    try {
        const json document = readJsonFile(backup);
        if (document.is_object()) {
            return {BackupState::Usable, {}};
        }
        return {BackupState::NotBindings, std::string("a JSON ") + document.type_name() + ", not an object"};
    } catch (const std::exception& e) {
        return {BackupState::NotBindings, e.what()};
    }
}

enum class Ownership { Current, Legacy, NotOurs };

// Any read failure makes the file not ours, so it is never written over or deleted.
Ownership readOwnership(const fs::path& path) {
    try {
        const json document = readJsonFile(path);
        if (hasCurrentMarker(document)) {
            return Ownership::Current;
        }
        return hasLegacyMarker(document) ? Ownership::Legacy : Ownership::NotOurs;
    } catch (...) {
        return Ownership::NotOurs;
    }
}

// Returns false when the file is not current afterwards.
bool writeControllerTypeFile(const fs::path& path, const json& document, const char* writtenFormat,
                             const std::string& controllerType, const PatchLogFn& log) {
    if (!pathExists(path)) {
        if (!writeJsonAtomically(path, document, log)) {
            return false;
        }
        formatAndLog(log, writtenFormat, text(path).c_str(), controllerType.c_str());
        return true;
    }
    switch (readOwnership(path)) {
    case Ownership::Current:
        formatAndLog(log, "Quorin[patch]: %s already current\n", text(path).c_str());
        return true;
    case Ownership::Legacy:
        if (!writeJsonAtomically(path, document, log)) {
            return false;
        }
        formatAndLog(log, "Quorin[patch]: upgraded %s to current marker\n", text(path).c_str());
        return true;
    case Ownership::NotOurs:
        break;
    }
    formatAndLog(log, "Quorin[patch]: %s exists and is not ours -- leaving alone\n", text(path).c_str());
    return false;
}

void removeControllerTypeFile(const fs::path& path, const PatchLogFn& log) {
    if (!pathExists(path)) {
        return;
    }
    if (readOwnership(path) == Ownership::NotOurs) {
        formatAndLog(log, "Quorin[unpatch]: %s is not ours -- leaving alone\n", text(path).c_str());
        return;
    }
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) {
        formatAndLog(log, "Quorin[unpatch]: failed to remove %s: %s\n", text(path).c_str(), ec.message().c_str());
        return;
    }
    formatAndLog(log, "Quorin[unpatch]: removed %s\n", text(path).c_str());
}

bool carriesAnyMarker(const json& document) {
    return hasCurrentMarker(document) || hasLegacyMarker(document);
}

// Takes the dashboard sets and both markers out of a document that carries a marker, writes it back
// and removes the controller type files; false when the write failed (the controller type files
// then stay).
bool eraseAdditions(const fs::path& configDir, const fs::path& target, json document, const PatchLogFn& log) {
    if (platform::isObjectMember(document, "bindings")) {
        json& bindings = document["bindings"];
        for (const char* set : kDashboardSets) {
            bindings.erase(set);
        }
    }
    document.erase(kCurrentMarker);
    document.erase(kLegacyMarker);
    if (!writeJsonAtomically(target, document, log)) {
        return false;
    }
    formatAndLog(log, "Quorin[unpatch]: erased Quorin markers + bindings in %s\n", text(target).c_str());
    removeControllerTypeFiles(configDir, kServedControllerType, log);
    return true;
}

}  // namespace

bool patchGenericHmdBindings(const fs::path& configDir, PatchLogFn log) {
    const fs::path target = genericHmdPath(configDir);
    const fs::path backup = withSuffix(target, kBackupSuffix);
    if (!pathExists(target)) {
        formatAndLog(log, "Quorin[patch]: generic_hmd bindings missing at %s\n", text(target).c_str());
        return false;
    }
    std::optional<json> read = readGenericBindings(target, "patch", log);
    if (!read) {
        return false;
    }
    json& document = *read;
    const BackupState backupBefore = checkBackup(backup).state;
    if (backupBefore == BackupState::NotBindings && carriesAnyMarker(document)) {
        // SteamVR's original is in neither file: a copy of the patched file would pass for it.
        formatAndLog(log,
                     "Quorin[patch]: backup %s is not a bindings document and %s is already patched, so there is "
                     "no original to back up -- leaving both alone\n",
                     text(backup).c_str(), text(target).c_str());
        return false;
    }
    if (hasCurrentMarker(document)) {
        formatAndLog(log, "Quorin[patch]: generic_hmd bindings already patched\n");
        return true;
    }
    // Applied before the backup is taken, so a document that cannot be patched leaves no backup.
    try {
        applyDashboardBindings(document);
    } catch (const std::exception& e) {
        formatAndLog(log, "Quorin[patch]: failed to parse %s: %s\n", text(target).c_str(), e.what());
        return false;
    }
    // Written out before the backup is taken, so a patch too large to read back changes no file.
    const std::optional<std::string> patchedText = jsonTextForWriting(target, document, log);
    if (!patchedText) {
        return false;
    }
    if (backupBefore != BackupState::Usable) {
        const bool replacing = backupBefore == BackupState::NotBindings;
        if (replacing) {
            formatAndLog(log, "Quorin[patch]: backup %s is not a bindings document -- replacing it with a copy of %s\n",
                         text(backup).c_str(), text(target).c_str());
        }
        // Patching on without a backup would lose SteamVR's original action sets for good, and a
        // backup cut short would count as taken and be kept for good: copy through a temporary.
        const std::error_code ec = copyFileAtomically(target, backup, replacing);
        if (ec) {
            formatAndLog(log, "Quorin[patch]: backup write failed: %s\n", ec.message().c_str());
            return false;
        }
        formatAndLog(log, "Quorin[patch]: backed up original to %s\n", text(backup).c_str());
    }
    if (!writeTextAtomically(target, *patchedText, log)) {
        return false;
    }
    formatAndLog(log, "Quorin[patch]: patched %s\n", text(target).c_str());
    return true;
}

bool writeControllerTypeFiles(const fs::path& configDir, const std::string& controllerType, PatchLogFn log) {
    const bool bindingsCurrent =
        writeControllerTypeFile(controllerBindingsPath(configDir, controllerType),
                                buildControllerBindingsDoc(controllerType),
                                "Quorin[patch]: wrote %s (dashboard+lasermouse for %s)\n", controllerType, log);
    const bool profileCurrent = writeControllerTypeFile(inputProfilePath(configDir, controllerType),
                                                        buildInputProfileDoc(controllerType),
                                                        "Quorin[patch]: wrote %s (input profile for %s)\n",
                                                        controllerType, log);
    return bindingsCurrent && profileCurrent;
}

bool unpatchGenericHmdBindings(const fs::path& configDir, PatchLogFn log) {
    const fs::path target = genericHmdPath(configDir);
    const fs::path backup = withSuffix(target, kBackupSuffix);
    if (!pathExists(target)) {
        formatAndLog(log, "Quorin[unpatch]: target missing at %s (nothing to do)\n", text(target).c_str());
        return true;
    }
    const BackupCheck backupBefore = checkBackup(backup);
    if (backupBefore.state == BackupState::NotBindings) {
        // Refusing here would leave the additions in SteamVR's file for good: erase them as without a backup.
        formatAndLog(log, "Quorin[unpatch]: backup %s is not a bindings document (%s) -- not restoring from it\n",
                     text(backup).c_str(), backupBefore.whyNotBindings.c_str());
    }
    if (backupBefore.state == BackupState::Usable) {
        // Copying over the target in place would leave SteamVR's file truncated if it failed part way.
        const std::error_code ec = copyFileAtomically(backup, target, true);
        if (ec) {
            formatAndLog(log, "Quorin[unpatch]: restore from %s failed: %s\n", text(backup).c_str(),
                         ec.message().c_str());
            return false;
        }
        formatAndLog(log, "Quorin[unpatch]: restored %s from %s\n", text(target).c_str(), text(backup).c_str());
        // A backup taken from a file an earlier version had patched holds that patch: restored as it
        // is, SteamVR's file would keep it while the restore reported success.
        std::optional<json> restored = readGenericBindings(target, "unpatch", log);
        if (!restored) {
            return false;
        }
        if (!carriesAnyMarker(*restored)) {
            removeControllerTypeFiles(configDir, kServedControllerType, log);
            return true;
        }
        formatAndLog(log, "Quorin[unpatch]: backup %s carries a Quorin marker -- erasing the additions from %s\n",
                     text(backup).c_str(), text(target).c_str());
        return eraseAdditions(configDir, target, std::move(*restored), log);
    }
    std::optional<json> document = readGenericBindings(target, "unpatch", log);
    if (!document) {
        return false;
    }
    if (!carriesAnyMarker(*document)) {
        formatAndLog(log, "Quorin[unpatch]: %s has no Quorin marker -- leaving alone\n", text(target).c_str());
        return true;
    }
    return eraseAdditions(configDir, target, std::move(*document), log);
}

void removeControllerTypeFiles(const fs::path& configDir, const std::string& controllerType, PatchLogFn log) {
    removeControllerTypeFile(controllerBindingsPath(configDir, controllerType), log);
    removeControllerTypeFile(inputProfilePath(configDir, controllerType), log);
}

bool patchCompositorBindings(PatchLogFn log) {
    const fs::path configDir = resolveSteamVrConfigDir(log);
    if (configDir.empty()) {
        return false;
    }
    if (!pathExists(configDir)) {
        formatAndLog(log, "Quorin[patch]: SteamVR config dir missing at %s\n", text(configDir).c_str());
        return false;
    }
    const bool genericPatched = patchGenericHmdBindings(configDir, log);
    const bool controllerFilesCurrent = writeControllerTypeFiles(configDir, kServedControllerType, log);
    return genericPatched && controllerFilesCurrent;
}

bool unpatchCompositorBindings(PatchLogFn log) {
    const fs::path configDir = resolveSteamVrConfigDir(log);
    if (configDir.empty()) {
        formatAndLog(log, "Quorin[unpatch]: could not resolve SteamVR config dir -- nothing to do\n");
        return true;
    }
    if (!pathExists(configDir)) {
        formatAndLog(log, "Quorin[unpatch]: SteamVR config dir missing at %s\n", text(configDir).c_str());
        return true;
    }
    return unpatchGenericHmdBindings(configDir, log);
}

}  // namespace quorin::bindings
