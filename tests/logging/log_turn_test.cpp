/*
 * Tests LogTurn, a turn shared across processes for one log file, named by logTurnName as
 * "Local\quorin-log-" followed by 16 lowercase hex digits. The name must depend on the file the
 * path resolves to, not on how the path is spelled. take(patience) reports Yes, RanOut,
 * NotWaitedFor or FromEndedWriter, and give hands the turn back. Helper processes from the test
 * support code hold the turn, or end while holding it, to drive each outcome.
 */
#include "logging/log_turn.h"
#include "tests/support/log_writer.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include <windows.h>

using quorin::common::LogTurn;
using quorin::common::logTurnName;
using quorin::test::TempDir;

namespace {

constexpr auto noPatience = std::chrono::milliseconds(0);

// Converts only for failure messages and regex matching. path::string uses the process's narrow
// code page.
std::string narrow(const std::wstring& text) { return std::filesystem::path(text).string(); }

}  // namespace

TEST(LogTurn, EverySpellingOfOnePathNamesOneTurnAndOtherPathsAnother) {
    TempDir dir;
    const auto log = dir / "Quorin" / "quorin.log";
    const std::wstring name = logTurnName(log);
    EXPECT_TRUE(std::regex_match(narrow(name), std::regex(R"(Local\\quorin-log-[0-9a-f]{16})"))) << narrow(name);

    std::wstring upper = log.wstring();
    // The uppercased copy must still name the same turn, so letter case must not change the name.
    CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
    std::wstring slashes = log.wstring();
    std::replace(slashes.begin(), slashes.end(), L'\\', L'/');
    // The current folder is changed only long enough to resolve the relative path, then restored
    // so later tests do not run from inside the temporary folder.
    wchar_t current[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, current);
    SetCurrentDirectoryW(dir.path().c_str());
    const std::wstring relativeName = logTurnName(std::filesystem::path(L"Quorin") / L"quorin.log");
    SetCurrentDirectoryW(current);

    const struct {
        const char* name;
        std::wstring turnName;
        bool same;
    } cases[] = {
        {"the same path", logTurnName(log), true},
        {"other letter case", logTurnName(upper), true},
        {"forward slashes", logTurnName(slashes), true},
        {"through ..", logTurnName(dir / "Quorin" / ".." / "Quorin" / "quorin.log"), true},
        {"relative to the current folder", relativeName, true},
        {"a rotated file's name", logTurnName(dir / "Quorin" / "quorin.log.1"), false},
        {"another folder", logTurnName(dir / "Other" / "quorin.log"), false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(testCase.turnName == name, testCase.same) << narrow(testCase.turnName);
    }
}

TEST(LogTurn, AnotherProcessKeepsTheTurnUntilItGivesItBack) {
    TempDir dir;
    const auto log = dir / "quorin.log";
    LogTurn turn(log);
    {
        quorin::test::LogTurnHeldByAnotherProcess holder(log);
        ASSERT_TRUE(holder.held()) << holder.failure();
        // While the other process holds the turn, a 50 ms wait runs out.
        EXPECT_EQ(turn.take(std::chrono::milliseconds(50)), LogTurn::Taken::RanOut);
        // A turn of another log is not in the way.
        LogTurn other(dir / "other.log");
        ASSERT_EQ(other.take(noPatience), LogTurn::Taken::Yes);
        other.give();
    }
    // The helper has released the turn on leaving the scope. The long patience leaves time for
    // that release to be seen.
    ASSERT_EQ(turn.take(std::chrono::milliseconds(60000)), LogTurn::Taken::Yes);
    turn.give();
}

// A writer that keeps the turn (a process stopped in a debugger) costs another writer one wait, not
// one at every line; once that writer has had the turn again, it waits for it again.
TEST(LogTurn, AfterAWaitRanOutTheTurnIsNotWaitedForUntilItHasBeenHadAgain) {
    TempDir dir;
    const auto log = dir / "quorin.log";
    LogTurn turn(log);
    constexpr auto patience = std::chrono::milliseconds(100);
    for (const char* hold : {"the first hold", "a hold after the turn was had again"}) {
        SCOPED_TRACE(hold);
        quorin::test::LogTurnHeldByAnotherProcess holder(log);
        ASSERT_TRUE(holder.held()) << holder.failure();
        // The first take waits the full patience and runs out. Later takes return NotWaitedFor at
        // once while the hold lasts.
        EXPECT_EQ(turn.take(patience), LogTurn::Taken::RanOut);
        EXPECT_EQ(turn.take(patience), LogTurn::Taken::NotWaitedFor);
        EXPECT_EQ(turn.take(patience), LogTurn::Taken::NotWaitedFor);
        holder.release();
        // Once the turn has been taken again, the second pass of the loop shows that a new hold
        // costs a full wait again.
        ASSERT_EQ(turn.take(patience), LogTurn::Taken::Yes);
        turn.give();
    }
}

TEST(LogTurn, ATurnLeftByAnEndedProcessIsTakenAtOnceAndSaysSo) {
    TempDir dir;
    const auto log = dir / "quorin.log";
    // Made first: a named mutex that no process has open any more is gone.
    LogTurn turn(log);
    ASSERT_TRUE(quorin::test::endWhileHoldingTheLogTurn(log));
    // The other process ended without giving the turn back. The turn is taken without waiting and
    // reported as FromEndedWriter.
    ASSERT_EQ(turn.take(noPatience), LogTurn::Taken::FromEndedWriter);
    turn.give();
    // After that, the turn behaves as an ordinary free turn again.
    ASSERT_EQ(turn.take(noPatience), LogTurn::Taken::Yes);
    turn.give();
}
