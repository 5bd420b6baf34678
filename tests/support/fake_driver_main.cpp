// fake_driver.exe: the fake driver as a program of its own, for end-to-end tests that start the
// whole client. Usage is described in fake_driver.h.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/fake_driver.h"

namespace {

using quorin::test::FakeDriver;
using quorin::test::FakeReply;

// Command-line settings. A file option left empty turns its feature off. `seconds` caps how long
// the program runs even if no stop file ever appears.
struct Options {
    int port = 0;
    std::string scriptFile;
    std::string recordFile;
    std::string readyFile;
    std::string stopFile;
    int seconds = 120;
};

// Reads the arguments as name/value pairs and fails on an unknown name or on a name with nothing
// after it. A repeated name keeps its last value. The port is checked only after the loop, so it
// is required: atoi gives 0 for text such as "abc", which fails the range test, and 70000 fails it
// too.
bool parseOptions(int argc, char** argv, Options& options) {
    for (int index = 1; index < argc; ++index) {
        const std::string name = argv[index];
        if (index + 1 >= argc) {
            return false;
        }
        const std::string value = argv[++index];
        if (name == "--port") {
            options.port = std::atoi(value.c_str());
        } else if (name == "--script") {
            options.scriptFile = value;
        } else if (name == "--record") {
            options.recordFile = value;
        } else if (name == "--ready-file") {
            options.readyFile = value;
        } else if (name == "--stop-file") {
            options.stopFile = value;
        } else if (name == "--seconds") {
            options.seconds = std::atoi(value.c_str());
        } else {
            return false;
        }
    }
    return options.port > 0 && options.port < 65536;
}

// Missing fields give status 200, an empty body, no delay and a normal answer. A string body is
// sent as its text; any other JSON body is sent serialized, so {"ok":true} goes out as that
// literal text.
FakeReply replyFrom(const nlohmann::json& entry) {
    FakeReply reply;
    reply.status = entry.value("status", 200);
    if (entry.contains("body")) {
        const nlohmann::json& body = entry.at("body");
        reply.body = body.is_string() ? body.get<std::string>() : body.dump();
    }
    reply.delay = std::chrono::milliseconds(entry.value("delayMs", 0));
    reply.neverAnswer = entry.value("neverAnswer", false);
    return reply;
}

bool loadScript(const std::string& file, FakeDriver& driver) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return false;
    }
    try {
        const nlohmann::json script = nlohmann::json::parse(in);
        // Each key is "METHOD PATH", split at the first space, so "POST /a b" gives method POST
        // and path "/a b". An array value gives that route a sequence of replies, and any other
        // value gives it one reply.
        for (const auto& [route, entry] : script.items()) {
            const auto space = route.find(' ');
            if (space == std::string::npos) {
                // A key without a space ends the load with failure, but routes set from earlier
                // keys stay set on the driver.
                return false;
            }
            std::vector<FakeReply> replies;
            if (entry.is_array()) {
                for (const nlohmann::json& item : entry) {
                    replies.push_back(replyFrom(item));
                }
            } else {
                replies.push_back(replyFrom(entry));
            }
            driver.setReplies(route.substr(0, space), route.substr(space + 1), std::move(replies));
        }
    } catch (const nlohmann::json::exception& failure) {
        std::cerr << "fake_driver: bad script: " << failure.what() << "\n";
        return false;
    }
    return true;
}

// `written` counts the requests already in the file and is advanced here. Each call therefore
// appends only the requests seen since the last call, one JSON object per line.
void appendRecords(const std::string& file, FakeDriver& driver, std::size_t& written) {
    const auto seen = driver.requests();
    if (file.empty() || seen.size() == written) {
        return;
    }
    std::ofstream out(file, std::ios::binary | std::ios::app);
    for (; written < seen.size(); ++written) {
        const auto& entry = seen[written];
        nlohmann::json line = {{"method", entry.method},
                               {"path", entry.path},
                               {"contentType", entry.contentType},
                               {"body", entry.body}};
        // The replace handler turns invalid UTF-8 in a body into replacement characters instead of
        // throwing.
        out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::cerr << "usage: fake_driver --port N [--script FILE] [--record FILE] "
                     "[--ready-file FILE] [--stop-file FILE] [--seconds N]\n";
        return 2;
    }
    FakeDriver driver;
    if (!options.scriptFile.empty() && !loadScript(options.scriptFile, driver)) {
        std::cerr << "fake_driver: cannot read script " << options.scriptFile << "\n";
        return 2;
    }
    if (!driver.start(options.port)) {
        std::cerr << "fake_driver: cannot listen on port " << options.port << "\n";
        return 1;
    }
    // Written only after start succeeds, so a test that waits for this file knows the port is
    // already listening.
    if (!options.readyFile.empty()) {
        std::ofstream(options.readyFile) << options.port << "\n";
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.seconds);
    std::size_t written = 0;
    // Every 20 ms, new requests go to the record and the stop file is checked. The error_code
    // overload keeps exists from throwing.
    while (std::chrono::steady_clock::now() < deadline) {
        appendRecords(options.recordFile, driver, written);
        std::error_code ignored;
        if (!options.stopFile.empty() && std::filesystem::exists(options.stopFile, ignored)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    driver.stop();
    // Catches requests that arrived after the loop's last pass.
    appendRecords(options.recordFile, driver, written);
    return 0;
}
