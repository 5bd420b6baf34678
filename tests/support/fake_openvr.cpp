/*
 * Controls the fake OpenVR runtime from the test side and prepares a folder for running the
 * client. FakeOpenVR writes a JSON script and an event-queue file into its own temporary folder,
 * and reads back the JSON-lines record that the runtime appends there. The script reaches the
 * runtime only through the QUORIN_FAKE_OPENVR_SCRIPT environment variable. The constructor sets
 * that variable and the destructor clears it, so processes started in between inherit it.
 * ClientFolder assembles a copy of the client with the runtime DLL a test chooses.
 */
#include "tests/support/fake_openvr.h"

#include <windows.h>

#include <openvr.h>

#include <algorithm>
#include <sstream>

#include "tests/support/process.h"

namespace quorin::test {

namespace {

constexpr const wchar_t* kScriptVariable = L"QUORIN_FAKE_OPENVR_SCRIPT";

}  // namespace

// Copies the path's UTF-8 code units byte for byte into a std::string. utf8Path does the reverse,
// so non-ASCII names pass through the JSON script as UTF-8 rather than through the narrow code
// page.
std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path utf8Path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

FakeOpenVR::FakeOpenVR(FakeOpenVRScript script) {
    // The client's loader logs once, when it first loads the DLL; done here, so that the line does
    // not fall into the log a test captures.
    (void)vr::VR_GetInitToken();
    rescript(std::move(script));
    // Set only after the first script file exists, so the runtime never sees a name for a file not
    // yet written.
    SetEnvironmentVariableW(kScriptVariable, (folder / L"script.json").c_str());
}

FakeOpenVR::~FakeOpenVR() {
    // With the variable gone, the runtime's refresh finds no script, returns false and records
    // nothing.
    SetEnvironmentVariableW(kScriptVariable, nullptr);
}

void FakeOpenVR::rescript(FakeOpenVRScript script) {
    nlohmann::json names = nlohmann::json::object();
    // JSON object keys are strings, so each error value is keyed by its decimal text, e.g. 103 as
    // "103". The runtime looks names up the same way.
    for (const auto& [value, name] : script.errorNames) {
        names[std::to_string(value)] = name;
    }
    const auto list = [](const auto& values) {
        nlohmann::json array = nlohmann::json::array();
        for (const auto& value : values) {
            array.push_back(value);
        }
        return array;
    };
    // "record" and "eventQueue" always point into this same folder, so the record keeps growing
    // across rescripts and queueEvent keeps working.
    const nlohmann::json document = {
        // A new session number makes each script differ from the last, which starts a new session.
        {"session", ++session},
        {"record", utf8(folder / L"record.jsonl")},
        {"eventQueue", utf8(folder / L"events.txt")},
        {"runtimeInstalled", script.runtimeInstalled},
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
    // Written aside and moved into place, so that the fake never reads half a script.
    writeFile(folder / L"script.json.tmp", document.dump());
    MoveFileExW((folder / L"script.json.tmp").c_str(), (folder / L"script.json").c_str(), MOVEFILE_REPLACE_EXISTING);
}

void FakeOpenVR::queueEvent(std::uint32_t eventType) {
    // Opened for append with full sharing, so a running runtime can read the file at the same
    // time. Each event becomes one decimal line, the format the runtime parses on PollNextEvent.
    // If the file cannot be opened, the event is silently dropped.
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

std::vector<FakeOpenVRCall> FakeOpenVR::record() const {
    std::vector<FakeOpenVRCall> calls;
    std::istringstream lines(readFile(folder / L"record.jsonl"));
    std::string line;
    while (std::getline(lines, line)) {
        // Parsed without exceptions. A line that is not a JSON object, such as one still being
        // written, is skipped.
        nlohmann::json call = nlohmann::json::parse(line, nullptr, false);
        if (call.is_object()) {
            calls.push_back(std::move(call));
        }
    }
    return calls;
}

std::vector<std::string> FakeOpenVR::calls(const std::vector<std::string>& ignored) const {
    std::vector<std::string> names;
    for (const FakeOpenVRCall& call : record()) {
        // A recorded entry without a "call" member counts under the empty name.
        const std::string name = call.value("call", std::string());
        if (std::find(ignored.begin(), ignored.end(), name) == ignored.end()) {
            names.push_back(name);
        }
    }
    return names;
}

std::vector<FakeOpenVRCall> FakeOpenVR::callsTo(const std::string& name) const {
    std::vector<FakeOpenVRCall> matching;
    // record() returns a fresh vector, so its entries can be moved out instead of copied.
    for (FakeOpenVRCall& call : record()) {
        if (call.value("call", std::string()) == name) {
            matching.push_back(std::move(call));
        }
    }
    return matching;
}

int FakeOpenVR::count(const std::string& name) const {
    return static_cast<int>(callsTo(name).size());
}

std::pair<std::wstring, std::wstring> FakeOpenVR::environment() const {
    return {kScriptVariable, (folder / L"script.json").wstring()};
}

ClientFolder::ClientFolder() {
    const std::filesystem::path build = quorinExePath().parent_path();
    // copy_file and copy with default options fail with an exception if a target already exists.
    std::filesystem::copy_file(quorinExePath(), exe());
    std::filesystem::copy_file(build / L"app.vrmanifest", folder / L"app.vrmanifest");
    std::filesystem::copy(build / L"resources", folder / L"resources", std::filesystem::copy_options::recursive);
}

void ClientFolder::putRuntimeDll(const std::filesystem::path& dll) {
    // overwrite_existing lets a test replace the DLL more than once in the same folder.
    std::filesystem::copy_file(dll, folder / L"openvr_api.dll", std::filesystem::copy_options::overwrite_existing);
}

void ClientFolder::putRuntimeDllBytes(const std::string& bytes) {
    writeFile(folder / L"openvr_api.dll", bytes);
}

// The same text the runtime builds for an error with no scripted name, so tests can compare
// against it.
std::string fakeApplicationErrorName(int value) {
    return "FakeApplicationError_" + std::to_string(value);
}

// The same text the runtime's VR_GetVRInitErrorAsEnglishDescription returns.
std::string fakeInitErrorDescription(int value) {
    return "Fake runtime: init error " + std::to_string(value);
}

std::filesystem::path fakeOpenVRDll() {
    return testBinaryDir() / L"openvr_api.dll";
}

std::filesystem::path fakeOpenVRDllWithoutInitToken() {
    return testBinaryDir() / L"openvr_without_init_token" / L"openvr_api.dll";
}

}  // namespace quorin::test
