/*
 * Runs fake_driver.exe as a separate process with a script of replies, a record file, a ready file
 * and a stop file, then talks to it through a real client. Once the stop file ends the program,
 * the test reads back the record, one JSON object per request, and checks the order and content of
 * what was sent.
 */
#include "steamvr/driver_api.h"
#include "tests/steamvr/driver_client_fixture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <sstream>
#include <thread>

using namespace quorin;
using namespace quorin::steamvr;

namespace {

// fake_driver.exe is what end-to-end tests of the whole client talk to: its script, its record
// and its stop file must work as its usage says.
TEST(FakeDriverProgram, PlaysItsScriptAndRecordsWhatItWasSent) {
    test::TempDir folder;
    // A route mapped to a list is answered in turn, so the first debug trigger gets 500 and the
    // second 200.
    test::writeFile(folder / "script.json",
                    R"({"GET /state": {"status": 200, "body": {"detection_state": "cooldown"}},)"
                    R"( "POST /debug/trigger": [{"status": 500}, {"status": 200}]})");
    const int port = test::findFreePortRun(1);
    ASSERT_NE(port, 0);

    // runProcess blocks until the program exits, so it runs on its own thread while the test talks
    // to the program; its 30 s timeout is above the program's own 25 s.
    auto program = std::async(std::launch::async, [&] {
        test::ProcessOptions options;
        options.timeout = std::chrono::seconds(30);
        return test::runProcess(test::testBinaryDir() / "fake_driver.exe",
                                {L"--port", std::to_wstring(port), L"--script",
                                 (folder / "script.json").wstring(), L"--record",
                                 (folder / "record.jsonl").wstring(), L"--ready-file",
                                 (folder / "ready").wstring(), L"--stop-file",
                                 (folder / "stop").wstring(), L"--seconds", L"25"},
                                options);
    });
    // Waits up to 200 × 50 ms = 10 s for the program to signal that it listens.
    for (int wait = 0; wait < 200 && !std::filesystem::exists(folder / "ready"); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(std::filesystem::exists(folder / "ready"));

    {
        auto api = createDriverApi("127.0.0.1", port, port);
        ASSERT_TRUE(test::reconnect(*api));
        const auto state = api->getState();
        ASSERT_TRUE(state);
        EXPECT_EQ(state->detectionState, "cooldown");
        // The scripted body names only detection_state, and driverLoaded reads false.
        EXPECT_FALSE(state->driverLoaded);
        EXPECT_EQ(api->debugTrigger().status, DebugTriggerStatus::HttpError);
        EXPECT_EQ(api->debugTrigger().status, DebugTriggerStatus::Ok);
        EXPECT_EQ(api->putSettings(core::Config{}).status, CommandStatus::Ok);
    }
    // Writing the stop file ends the program, which must exit with code 0 before its time runs
    // out.
    test::writeFile(folder / "stop", "");
    const auto result = program.get();
    ASSERT_TRUE(result.started) << result.standardError;
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0u) << result.standardError;

    std::istringstream lines(test::readFile(folder / "record.jsonl"));
    std::vector<nlohmann::json> recorded;
    for (std::string line; std::getline(lines, line);) {
        recorded.push_back(nlohmann::json::parse(line));
    }
    // A probe that a loaded machine let run past its time is tried again, so the record may
    // start with more than one.
    std::size_t probes = 0;
    while (probes < recorded.size() && recorded[probes]["path"] == "/health") ++probes;
    ASSERT_GE(probes, 1u);
    // After the probes come exactly four requests: GET /state, two POST /debug/trigger and the PUT
    // /settings at probes+3.
    ASSERT_EQ(recorded.size(), probes + 4);
    EXPECT_EQ(recorded[probes]["path"], "/state");
    EXPECT_EQ(recorded[probes + 3]["method"], "PUT");
    EXPECT_EQ(recorded[probes + 3]["path"], "/settings");
    EXPECT_EQ(recorded[probes + 3]["contentType"], "application/json");
    // The body of the default Config is sent as JSON and starts with its audio section.
    EXPECT_TRUE(recorded[probes + 3]["body"].get<std::string>().starts_with(
        R"({"audio":{"bufferSizeMs":10})"));
}

}  // namespace
