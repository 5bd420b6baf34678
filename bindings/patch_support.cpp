#include "bindings/bindings_patcher.h"
#include "bindings/patch_support.h"
#include "logging/path_text.h"

#include <windows.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorin::bindings {

namespace {

namespace fs = std::filesystem;

constexpr DWORD kEnvironmentBufferUnits = 260;
constexpr std::size_t kMessageBufferBytes = 1024;
// Far deeper than any SteamVR document; writing a document back recurses once per level, and a
// hostile file nested a few hundred thousand levels deep would overflow the stack there.
constexpr std::size_t kMaxNestingDepth = 512;

std::size_t nestingDepth(const nlohmann::json& document) {
    std::size_t deepest = 0;
    std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&document, 1}};
    while (!pending.empty()) {
        const auto [value, depth] = pending.back();
        pending.pop_back();
        if (!value->is_structured()) {
            continue;
        }
        deepest = std::max(deepest, depth);
        if (deepest > kMaxNestingDepth) {
            break;
        }
        for (const auto& child : *value) {
            pending.emplace_back(&child, depth + 1);
        }
    }
    return deepest;
}

bool carriesMarker(const nlohmann::json& document, const char* marker) {
    if (!document.is_object()) {
        return false;
    }
    const auto found = document.find(marker);
    return found != document.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

void formatAndLog(const PatchLogFn& log, const char* format, ...) {
    if (!log) {
        return;
    }
    char buffer[kMessageBufferBytes] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // Without the C99 printf of mingw, msvcrt's vsnprintf leaves a cut message unterminated.
    buffer[sizeof buffer - 1] = '\0';
    log(buffer);
}

bool pathExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec) && !ec;
}

nlohmann::json readJsonFile(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    nlohmann::json document;
    stream >> document;
    if (nestingDepth(document) > kMaxNestingDepth) {
        throw std::runtime_error("JSON nested deeper than " + std::to_string(kMaxNestingDepth) + " levels");
    }
    return document;
}

fs::path withSuffix(const fs::path& path, const char* suffix) {
    fs::path result = path;
    result += suffix;
    return result;
}

fs::path pathFromUtf8(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (units <= 0) {
        throw std::runtime_error("path text cannot be converted to UTF-16");
    }
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), units);
    return fs::path(wide);
}

std::error_code copyFileAtomically(const fs::path& from, const fs::path& to, bool replaceExisting) {
    const fs::path tmp = withSuffix(to, kTemporarySuffix);
    std::error_code ec;
    if (!CopyFileW(from.c_str(), tmp.c_str(), FALSE)) {
        ec.assign(static_cast<int>(GetLastError()), std::system_category());
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return ec;
    }
    if (!MoveFileExW(tmp.c_str(), to.c_str(), replaceExisting ? MOVEFILE_REPLACE_EXISTING : 0)) {
        ec.assign(static_cast<int>(GetLastError()), std::system_category());
        std::error_code ignored;
        fs::remove(tmp, ignored);
    }
    return ec;
}

fs::path resolveSteamVrConfigDir(PatchLogFn log) {
    wchar_t localAppData[kEnvironmentBufferUnits];
    const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", localAppData, kEnvironmentBufferUnits);
    if (length == 0 || length >= kEnvironmentBufferUnits) {
        formatAndLog(log, "Quorin[patch]: LOCALAPPDATA not set or too long; cannot resolve SteamVR path\n");
        return {};
    }
    const fs::path pathsFile = fs::path(std::wstring(localAppData, length)) / "openvr" / "openvrpaths.vrpath";
    if (!pathExists(pathsFile)) {
        formatAndLog(log, "Quorin[patch]: openvrpaths.vrpath not found at %s\n", common::pathToUtf8(pathsFile).c_str());
        return {};
    }
    try {
        const nlohmann::json document = readJsonFile(pathsFile);
        const auto runtimes = document.is_object() ? document.find("runtime") : document.end();
        if (runtimes != document.end() && runtimes->is_array() && !runtimes->empty()) {
            const std::string runtime = runtimes->front().get<std::string>();
            // Windows would cut the path at the NUL and so reach a different file than the one named.
            if (runtime.find('\0') != std::string::npos) {
                throw std::runtime_error("runtime entry contains a NUL character");
            }
            return pathFromUtf8(runtime) / "resources" / "config";
        }
    } catch (const std::exception& e) {
        formatAndLog(log, "Quorin[patch]: failed to parse openvrpaths.vrpath: %s\n", e.what());
        return {};
    }
    formatAndLog(log, "Quorin[patch]: openvrpaths.vrpath has no runtime entries\n");
    return {};
}

bool writeJsonAtomically(const fs::path& target, const nlohmann::json& document, PatchLogFn log) {
    const fs::path tmp = withSuffix(target, kTemporarySuffix);
    std::error_code ignored;
    try {
        std::ofstream stream(tmp, std::ios::binary | std::ios::trunc);
        stream.exceptions(std::ios::failbit | std::ios::badbit);
        stream << document.dump(4, ' ', false, nlohmann::json::error_handler_t::strict);
        stream.close();
    } catch (const std::exception& e) {
        formatAndLog(log, "Quorin[patch]: tmp write failed for %s: %s\n", common::pathToUtf8(target).c_str(), e.what());
        fs::remove(tmp, ignored);
        return false;
    }
    std::error_code ec;
    fs::rename(tmp, target, ec);
    if (ec) {
        formatAndLog(log, "Quorin[patch]: rename to %s failed: %s\n", common::pathToUtf8(target).c_str(),
                     ec.message().c_str());
        fs::remove(tmp, ignored);
        return false;
    }
    return true;
}

bool hasCurrentMarker(const nlohmann::json& document) {
    return carriesMarker(document, kCurrentMarker);
}

bool hasLegacyMarker(const nlohmann::json& document) {
    return carriesMarker(document, kLegacyMarker);
}

}  // namespace quorin::bindings
