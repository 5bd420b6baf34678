/*
 * Sets up and inspects StandInRuntime for tests. PathRegistry moves any existing
 * openvrpaths.vrpath aside and restores it at the end. StandInRuntime owns a temporary folder and
 * writes its script as JSON into the runtime's bin folder. It shapes that folder by a
 * RuntimeInstall case, points the registry at it, and reads back the calls the core appends to
 * record.jsonl. ClientFolder copies the built client into a folder whose openvr_api.dll can be
 * swapped.
 */
#include "tests/support/stand_in_runtime.h"

#include <windows.h>
#include <shlobj.h>

#include <openvr.h>

#include <algorithm>
#include <sstream>

#include "tests/support/process.h"

namespace quorin::test {

namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* kCoreName = L"vrclient_x64.dll";
constexpr const wchar_t* kScriptName = L"stand_in_runtime.json";

// Where the SDK's DLL looks for the path registry: the local application-data folder as the shell
// gives it.
fs::path registryFile() {
    wchar_t folder[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder);
    return fs::path(folder) / L"openvr" / L"openvrpaths.vrpath";
}

// Written aside and moved into place, so that no reader ever sees half a file.
void replaceFile(const fs::path& target, const std::string& bytes) {
    // The temporary file sits beside the target, and MOVEFILE_REPLACE_EXISTING lets the move
    // overwrite an existing registry or script.
    const fs::path aside = target.wstring() + L".tmp";
    writeFile(aside, bytes);
    MoveFileExW(aside.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
}

}  // namespace

std::string utf8(const fs::path& path) {
    // Copies the UTF-8 code units unchanged into a std::string; utf8Path does the reverse.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path utf8Path(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

PathRegistry::PathRegistry() : path(registryFile()) {
    // Checked before anything is written, so the destructor removes the openvr folder only when
    // this object found it missing.
    createdFolder = !fs::exists(path.parent_path());
    if (fs::exists(path)) {
        previous = readFile(path);
        // Removed so that each test starts with no registry until it writes one.
        fs::remove(path);
    }
}

PathRegistry::~PathRegistry() {
    std::error_code ec;
    fs::remove(path, ec);
    if (previous) {
        writeFile(path, *previous);
    } else if (createdFolder) {
        fs::remove_all(path.parent_path(), ec);
    }
}

void PathRegistry::writeRuntimeEntry(const std::string& runtimeEntry, const fs::path& config, const fs::path& log) {
    // An empty config or log path leaves that key out; the dump indents one tab per level.
    nlohmann::json document = {{"jsonid", "vrpathreg"}, {"runtime", nlohmann::json::array({runtimeEntry})},
                               {"version", 1}};
    if (!config.empty()) {
        document["config"] = nlohmann::json::array({utf8(config)});
    }
    if (!log.empty()) {
        document["log"] = nlohmann::json::array({utf8(log)});
    }
    writeBytes(document.dump(1, '\t'));
}

void PathRegistry::writeBytes(const std::string& bytes) {
    // Creates the openvr folder first, since the constructor may have found none.
    fs::create_directories(path.parent_path());
    replaceFile(path, bytes);
}

void PathRegistry::remove() {
    std::error_code ec;
    fs::remove(path, ec);
}

StandInRuntime::StandInRuntime(StandInRuntimeScript script, RuntimeInstall layout) {
    // The client's loader logs once, when it first loads the SDK's DLL; done here, so that the line
    // does not fall into the log a test captures.
    (void)vr::VR_GetInitToken();
    // The script comes first because install writes scriptText into bin\, so scriptText must
    // already hold this script.
    rescript(std::move(script));
    install(layout);
}

void StandInRuntime::rescript(StandInRuntimeScript script) {
    nlohmann::json names = nlohmann::json::object();
    for (const auto& [value, name] : script.errorNames) {
        // JSON object keys are text, so the value becomes its decimal string, and a nullopt name
        // is written as null.
        names[std::to_string(value)] = name ? nlohmann::json(*name) : nlohmann::json();
    }
    const auto list = [](const auto& values) {
        nlohmann::json array = nlohmann::json::array();
        for (const auto& value : values) {
            array.push_back(value);
        }
        return array;
    };
    const nlohmann::json document = {
        // A new session number makes each script differ from the last, which starts a new session.
        {"session", ++session},
        {"record", utf8(folder / L"record.jsonl")},
        {"eventQueue", utf8(folder / L"events.txt")},
        {"hmdPresent", script.hmdPresent},
        {"initError", script.initError},
        {"interfaces", script.interfaces},
        {"events", list(script.events)},
        {"addApplicationManifest", list(script.addApplicationManifest)},
        {"setApplicationAutoLaunch", list(script.setApplicationAutoLaunch)},
        {"removeApplicationManifest", list(script.removeApplicationManifest)},
        {"isApplicationInstalled", list(script.isApplicationInstalled)},
        {"errorNames", names},
    };
    scriptText = document.dump();
    if (fs::exists(runtimeFolder() / L"bin")) {
        replaceFile(runtimeFolder() / L"bin" / kScriptName, scriptText);
    }
}

void StandInRuntime::install(RuntimeInstall layout) {
    std::error_code ec;
    const fs::path bin = runtimeFolder() / L"bin";
    // Only the registry file goes; the runtime folder stays as it was.
    if (layout == RuntimeInstall::NoRegistry) {
        paths.remove();
        return;
    }
    if (layout == RuntimeInstall::MissingRuntimeFolder || layout == RuntimeInstall::NoBinFolder) {
        fs::remove_all(layout == RuntimeInstall::MissingRuntimeFolder ? runtimeFolder() : bin, ec);
        if (layout == RuntimeInstall::NoBinFolder) {
            fs::create_directories(runtimeFolder());
        }
    } else {
        fs::create_directories(bin);
        replaceFile(bin / kScriptName, scriptText);
        if (layout == RuntimeInstall::Complete) {
            // skip_existing keeps a core already copied, so installing Complete again does not
            // throw.
            fs::copy_file(standInRuntimeCore(), bin / kCoreName, fs::copy_options::skip_existing);
        } else {
            fs::remove(bin / kCoreName, ec);
        }
    }
    // Every layout but NoRegistry ends here, so the registry names the runtime folder even when
    // that folder is missing or incomplete.
    paths.writeRuntimeEntry(utf8(runtimeFolder()), folder / L"config", folder / L"logs");
}

void StandInRuntime::queueEvent(std::uint32_t eventType) {
    // Opened for appending with full sharing, so the core in another process can read or delete
    // the queue while a line is added. If the open fails, the event is dropped.
    HANDLE file = CreateFileW((folder / L"events.txt").c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    const std::string line = std::to_string(eventType) + "\n";
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
}

std::vector<StandInCall> StandInRuntime::record() const {
    std::vector<StandInCall> calls;
    std::istringstream lines(readFile(folder / L"record.jsonl"));
    std::string line;
    while (std::getline(lines, line)) {
        // Parsing without exceptions turns a malformed or half-written line into a non-object,
        // which is skipped.
        nlohmann::json call = nlohmann::json::parse(line, nullptr, false);
        if (call.is_object()) {
            calls.push_back(std::move(call));
        }
    }
    return calls;
}

std::vector<std::string> StandInRuntime::calls(const std::vector<std::string>& ignored) const {
    std::vector<std::string> names;
    for (const StandInCall& call : record()) {
        // A call without a "call" member counts under the empty name.
        const std::string name = call.value("call", std::string());
        if (std::find(ignored.begin(), ignored.end(), name) == ignored.end()) {
            names.push_back(name);
        }
    }
    return names;
}

std::vector<StandInCall> StandInRuntime::callsTo(const std::string& name) const {
    std::vector<StandInCall> matching;
    // Moves out of the temporary vector that record() returned.
    for (StandInCall& call : record()) {
        if (call.value("call", std::string()) == name) {
            matching.push_back(std::move(call));
        }
    }
    return matching;
}

int StandInRuntime::count(const std::string& name) const {
    // Reads and parses the whole record file on every call.
    return static_cast<int>(callsTo(name).size());
}

ClientFolder::ClientFolder() {
    const fs::path build = quorinExePath().parent_path();
    // copy_file without options throws if the target exists, so the folder must start without
    // these files.
    fs::copy_file(quorinExePath(), exe());
    fs::copy_file(build / L"app.vrmanifest", folder / L"app.vrmanifest");
    fs::copy_file(build / L"openvr_api.dll", folder / L"openvr_api.dll");
    fs::copy(build / L"resources", folder / L"resources", fs::copy_options::recursive);
}

void ClientFolder::putRuntimeDll(const fs::path& dll) {
    fs::copy_file(dll, folder / L"openvr_api.dll", fs::copy_options::overwrite_existing);
}

void ClientFolder::putRuntimeDllBytes(const std::string& bytes) {
    writeFile(folder / L"openvr_api.dll", bytes);
}

void ClientFolder::removeRuntimeDll() {
    fs::remove(folder / L"openvr_api.dll");
}

std::string standInApplicationErrorName(int value) {
    // 7 gives "StandInApplicationError_7".
    return "StandInApplicationError_" + std::to_string(value);
}

fs::path sdkOpenVRDll() {
    return testBinaryDir() / L"openvr_api.dll";
}

fs::path standInRuntimeCore() {
    return testBinaryDir() / L"stand_in_runtime" / kCoreName;
}

fs::path openVRDllWithoutInitToken() {
    return testBinaryDir() / L"openvr_without_init_token" / L"openvr_api.dll";
}

}  // namespace quorin::test
