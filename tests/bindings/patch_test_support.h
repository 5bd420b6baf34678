// Shared by the patcher's tests: a recording log callback, a scoped LOCALAPPDATA and the SteamVR
// documents the tests start from.
#pragma once

#include "bindings/bindings_patcher.h"
#include "logging/path_text.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>

namespace quorin::test {

// A path as the patcher's messages show it.
inline std::string utf8(const std::filesystem::path& path) {
    return common::pathToUtf8(path);
}

class PatchLogRecorder {
public:
    bindings::PatchLogFn callback() {
        return [this](const char* message) { messages.emplace_back(message); };
    }
    bool logged(const std::string& message) const {
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    }
    bool loggedStartingWith(const std::string& prefix) const {
        return std::any_of(messages.begin(), messages.end(),
                           [&](const std::string& message) { return message.starts_with(prefix); });
    }

    std::vector<std::string> messages;
};

// Sets LOCALAPPDATA for this process (nullopt removes it) and puts the former value back.
class ScopedLocalAppData {
public:
    explicit ScopedLocalAppData(const std::optional<std::wstring>& value) {
        wchar_t buffer[32768];
        const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", buffer, 32768);
        if (length > 0 && length < 32768) {
            previous = std::wstring(buffer, length);
        }
        SetEnvironmentVariableW(L"LOCALAPPDATA", value ? value->c_str() : nullptr);
    }
    ~ScopedLocalAppData() { SetEnvironmentVariableW(L"LOCALAPPDATA", previous ? previous->c_str() : nullptr); }
    ScopedLocalAppData(const ScopedLocalAppData&) = delete;
    ScopedLocalAppData& operator=(const ScopedLocalAppData&) = delete;

private:
    std::optional<std::wstring> previous;
};

// Keeps a file open without sharing, as another program might, so it can be neither read nor
// replaced while this object lives.
class HeldOpenFile {
public:
    explicit HeldOpenFile(const std::filesystem::path& path)
        : handle(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr)) {}
    ~HeldOpenFile() {
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }
    HeldOpenFile(const HeldOpenFile&) = delete;
    HeldOpenFile& operator=(const HeldOpenFile&) = delete;
    bool held() const { return handle != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle;
};

// SteamVR's generic HMD bindings as shipped today: tab-indented, a head-pose laser mouse only.
inline const std::string kSteamVrGenericHmd = "{\n"
                                              "\t\"action_manifest_version\": 0,\n"
                                              "\t\"alias_info\": {},\n"
                                              "\t\"app_key\": \"openvr.component.vrcompositor\",\n"
                                              "\t\"bindings\": {\n"
                                              "\t\t\"/actions/lasermouse\": {\n"
                                              "\t\t\t\"poses\": [\n"
                                              "\t\t\t\t{\n"
                                              "\t\t\t\t\t\"output\": \"/actions/lasermouse/in/pointer\",\n"
                                              "\t\t\t\t\t\"path\": \"/user/head/pose/raw\"\n"
                                              "\t\t\t\t}\n"
                                              "\t\t\t],\n"
                                              "\t\t\t\"sources\": []\n"
                                              "\t\t}\n"
                                              "\t},\n"
                                              "\t\"category\": \"steamvr_input\",\n"
                                              "\t\"controller_type\": \"generic_hmd\",\n"
                                              "\t\"description\": \"\",\n"
                                              "\t\"name\": \"Default SteamVR Dashboard bindings for Generic HMDs\",\n"
                                              "\t\"options\": {},\n"
                                              "\t\"simulated_actions\": []\n"
                                              "}\n";

// The 2018 layout, before "bindings" existed.
inline const std::string kSteamVr2018GenericHmd =
    "{\n\t\"controller_type\" : \"generic_hmd\",\n    \"action_binds\": [\n    ],\n\n\t\"filters\" :[\n\t]\n}\n";

}  // namespace quorin::test
