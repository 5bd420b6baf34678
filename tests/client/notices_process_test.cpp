#include "client/notices.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cwctype>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

using namespace quorin::apps;
using namespace std::chrono_literals;

namespace {

// A copy of the sleeper under a name of its own, started and ended on demand.
class NamedProcess {
public:
    NamedProcess(const quorin::test::TempDir& dir, const std::wstring& exeName) : path(dir / exeName) {
        std::filesystem::copy_file(quorin::test::testBinaryDir() / L"notices_sleeper.exe", path);
    }
    ~NamedProcess() { stop(); }

    // The new process is in process snapshots as soon as CreateProcessW has returned.
    void start() {
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        std::wstring commandLine = L"\"" + path.wstring() + L"\"";
        ASSERT_TRUE(CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                   &startup, &info));
        CloseHandle(info.hThread);
    }

    void stop() {
        if (info.hProcess != nullptr) {
            TerminateProcess(info.hProcess, 0);
            WaitForSingleObject(info.hProcess, 5000);
            CloseHandle(info.hProcess);
            info.hProcess = nullptr;
        }
    }

private:
    std::filesystem::path path;
    PROCESS_INFORMATION info{};
};

std::wstring upperCase(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
    return text;
}

// The cache is process-wide and entries are never freed, so the whole story runs in one test.
// Starting a process can take seconds on a busy machine, so no start falls between two calls that
// must be less than 2 s apart: a stale answer is shown by ending a process, which is quick.
TEST(ProcessRunningTest, CachesFourNamesForTwoSeconds) {
    quorin::test::TempDir dir;
    const std::wstring suffix = std::to_wstring(GetCurrentProcessId()) + L".exe";
    const std::wstring cachedName = L"qcached" + suffix;
    const std::wstring refreshedName = L"qrefreshed" + suffix;
    const std::wstring fifthName = L"qfifth" + suffix;
    NamedProcess cached(dir, cachedName);
    NamedProcess refreshed(dir, refreshedName);
    NamedProcess fifth(dir, fifthName);

    EXPECT_FALSE(isProcessRunning(nullptr));

    cached.start();
    EXPECT_TRUE(isProcessRunning(cachedName.c_str()));
    EXPECT_TRUE(isProcessRunning(upperCase(cachedName).c_str()))
        << "the name in capitals matches the process but takes an entry of its own";
    cached.stop();
    EXPECT_TRUE(isProcessRunning(cachedName.c_str())) << "the answer within 2 s comes from the cache";

    EXPECT_FALSE(isProcessRunning(refreshedName.c_str()));
    // The entry expires 2 s after the clock reading inside the call, which is before this one.
    const auto refreshedExpiresBy = std::chrono::steady_clock::now() + 2s;
    EXPECT_FALSE(isProcessRunning((L"qfiller" + suffix).c_str()));

    fifth.start();
    EXPECT_TRUE(isProcessRunning(fifthName.c_str()));
    fifth.stop();
    EXPECT_FALSE(isProcessRunning(fifthName.c_str())) << "a fifth name is scanned every time";

    refreshed.start();
    std::this_thread::sleep_until(refreshedExpiresBy);
    EXPECT_TRUE(isProcessRunning(refreshedName.c_str())) << "an answer older than 2 s is refreshed";
    refreshed.stop();
    EXPECT_TRUE(isProcessRunning(refreshedName.c_str())) << "the refreshed answer is served again";
}

}  // namespace
