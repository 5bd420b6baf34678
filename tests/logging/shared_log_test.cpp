// Four starts of the client writing one log at once, through several rotations: every line arrives
// once, every rotated file is a full one and the numbers have no gap, also while another program
// holds a file of the rotation open for a while.
#include "tests/support/file_holder.h"
#include "tests/support/log_writer.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include <windows.h>

using quorin::test::FileHeldByAnotherProcess;
using quorin::test::logFilePath;
using quorin::test::ProcessResult;
using quorin::test::readFile;
using quorin::test::splitLogLines;
using quorin::test::TempDir;
using quorin::test::writeFile;

namespace {

// Size every rotated file must reach, checked at the loop over rotated files below. It equals 5 x
// 1024 x 1024 bytes.
constexpr std::uintmax_t threshold = 5242880;
constexpr int writerCount = 4;
constexpr int linesEach = 30000;
// Lines of about 190 bytes: 4 x 30,000 of them (about 21.7 MiB) fit in the active file and .1 to
// .5 when every rotated file is a full one, so that none has to be dropped.
constexpr int pad = 154;
// Well past the threshold, and well before the writers are done.
constexpr std::uintmax_t releaseAt = 8 * 1024 * 1024;

// Expected standard error from a writer when the active file cannot be moved to .1 because the
// active file is held.
const std::string blockedActiveWarning =
    "[quorin-log-rotation] MoveFileExW(active -> .1) failed (GetLastError=32); log will continue at oversize. "
    "(one-shot warning)\n";

// Builds the warning for a blocked move from slot from to slot from + 1, using the same names
// logFilePath gives. snprintf truncates anything past 1023 characters.
std::string blockedMoveWarning(const std::filesystem::path& active, int from) {
    char text[1024];
    std::snprintf(text, sizeof text,
                  "[quorin-log-rotation] MoveFileExW(%s -> %s) failed (GetLastError=32); log will continue at "
                  "oversize. (one-shot warning)\n",
                  logFilePath(active, from).string().c_str(), logFilePath(active, from + 1).string().c_str());
    return text;
}

}  // namespace

TEST(SharedLog, FourWritersAtOnceKeepEveryLineOnceAndRotateOnlyFullFiles) {
    const struct {
        const char* name;
        int heldSlot;  // held by another program from the start until the log passes releaseAt; -1: none
    } cases[] = {
        {"plain, first run", -1},
        {"plain, second run", -1},
        {".5 held, then released", 5},
        {"the active file held, then released", 0},
    };
    // Prints a Markdown table header. Each case adds one row at the end of its loop pass.
    std::printf("| run | lines written / found | duplicates | not whole | rotated files (bytes, .1 first) | held file "
                "at release (bytes) | writers warned |\n|---|---|---|---|---|---|---|\n");
    int caseIndex = 0;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        TempDir dir;
        const auto path = dir / "quorin.log";
        // Filling .1 to .5 with "old1" to "old5" lets the checks see how far each old file was
        // shifted. With .5 held, the move from .4 to .5 is the one that gets blocked.
        if (testCase.heldSlot == 5)
            for (int i = 1; i <= 5; ++i) writeFile(logFilePath(path, i), "old" + std::to_string(i) + "\n");
        // The active file must exist before it can be opened and held by the other program.
        if (testCase.heldSlot == 0) writeFile(path, "");
        std::optional<FileHeldByAnotherProcess> holder;
        if (testCase.heldSlot >= 0) {
            holder.emplace(logFilePath(path, testCase.heldSlot));
            ASSERT_TRUE(holder->held()) << holder->failure();
        }

        // The process id and case index keep the named objects of one case apart from other cases
        // and from other test processes.
        const std::wstring gate = L"Local\\quorin-shared-log-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(caseIndex++);
        const HANDLE ready = CreateSemaphoreW(nullptr, 0, writerCount, (gate + L"-ready").c_str());
        // A manual-reset event that starts unset, so one SetEvent releases all four waiting
        // writers at once.
        const HANDLE go = CreateEventW(nullptr, TRUE, FALSE, (gate + L"-go").c_str());
        ASSERT_TRUE(ready != nullptr && go != nullptr);
        ProcessResult results[writerCount];
        std::atomic<int> finished = 0;
        std::vector<std::thread> writers;
        const std::string tags[writerCount] = {"w0", "w1", "w2", "w3"};
        for (int k = 0; k < writerCount; ++k) {
            // Each thread writes only its own results[k], and the main thread reads results only
            // after join.
            writers.emplace_back([&, k] {
                results[k] = quorin::test::runLogWriter(
                    path, tags[k], linesEach,
                    {.gate = gate, .pad = pad, .timeout = std::chrono::milliseconds(900000)});
                ++finished;
            });
        }
        // All are started and waiting before any writes a line.
        for (int k = 0; k < writerCount; ++k) EXPECT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
        SetEvent(go);
        std::uintmax_t sizeAtRelease = 0;
        if (holder) {
            // Polls the active file's size every 20 ms until it reaches releaseAt, or until every
            // writer has finished.
            while (finished < writerCount) {
                std::error_code ec;
                // The error_code overload turns a failed size query into another poll instead of
                // an exception.
                const auto size = std::filesystem::file_size(path, ec);
                if (!ec && size >= releaseAt) {
                    sizeAtRelease = size;
                    break;
                }
                Sleep(20);
            }
            // If all writers finished first, the hold never overlapped their writing and the case
            // proves nothing.
            EXPECT_LT(finished, writerCount) << "the writers were done before the hold ended";
            holder->release();
        }
        for (auto& writer : writers) writer.join();
        CloseHandle(ready);
        CloseHandle(go);

        const std::string expectedWarning =
            testCase.heldSlot == 0 ? blockedActiveWarning : blockedMoveWarning(path, 4);
        int warned = 0;
        for (const auto& result : results) {
            ASSERT_TRUE(result.started) << result.standardError;
            EXPECT_FALSE(result.timedOut);
            EXPECT_EQ(result.exitCode, 0u);
            // A warning only for the real block, at most once per writer; a plain run gives none.
            if (testCase.heldSlot >= 0 && result.standardError == expectedWarning) ++warned;
            else EXPECT_EQ(result.standardError, "");
        }
        if (testCase.heldSlot >= 0) {
            EXPECT_GE(warned, 1);
        }

        // The rotated files from .1 up, then the old ones the rotations left.
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            files[entry.path().filename().string()] = readFile(entry.path());
        // Counts rotated files as the run of .1, .2 and so on that exists and does not start with
        // "old", stopping at 5.
        int rotations = 0;
        while (rotations < 5 && files.contains("quorin.log." + std::to_string(rotations + 1)) &&
               !files["quorin.log." + std::to_string(rotations + 1)].starts_with("old"))
            ++rotations;
        std::map<std::string, std::string> expectedOld;
        // Each rotation shifts the old files up one slot, so the old file first at slot i -
        // rotations ends at slot i. With 2 rotations, .3, .4 and .5 hold old1, old2 and old3, and
        // old4 and old5 are gone.
        if (testCase.heldSlot == 5)
            for (int i = rotations + 1; i <= 5; ++i)
                expectedOld["quorin.log." + std::to_string(i)] = "old" + std::to_string(i - rotations) + "\n";
        std::map<std::string, std::string> old;
        for (const auto& [name, bytes] : files)
            if (name != "quorin.log" && bytes.starts_with("old")) old[name] = bytes;
        EXPECT_EQ(old, expectedOld) << "old files dropped or moved by other than one rotation each";
        // The active file, the rotated files and the old files left over must be all that is in
        // the folder.
        EXPECT_EQ(files.size(), 1 + rotations + expectedOld.size()) << "a number missing, or a file left aside";
        EXPECT_GE(rotations, 2);

        std::string sizes;
        for (int i = 1; i <= rotations; ++i) {
            const auto size = files["quorin.log." + std::to_string(i)].size();
            EXPECT_GE(size, threshold) << ".'" << i << " is not a full file";
            if (i > 1) sizes += ", ";
            sizes += std::to_string(size);
        }
        // Nothing rotated while the file was held, and the release rotated the held-up file once.
        if (holder) {
            // The last rotated file must be at least as large as the active file was at the moment
            // of release.
            EXPECT_GE(files["quorin.log." + std::to_string(rotations)].size(), sizeAtRelease);
        }

        // A whole line is "[time] [INFO] w<writer> <number> ", followed by exactly pad dots and
        // then " end".
        const std::regex whole(R"(\[[0-9:.]{12}\] \[INFO\] w([0-9]) ([0-9]+) \.{154} end)");
        static_assert(pad == 154);
        std::vector<std::vector<int>> numbers(writerCount);
        size_t notWhole = 0, found = 0;
        // Reads from the oldest rotated file down to the active file (slot 0), so each writer's
        // numbers come in the order they were written.
        for (int i = rotations; i >= 0; --i) {
            for (const auto& line : splitLogLines(files[logFilePath(path, i).filename().string()])) {
                std::smatch match;
                if (!std::regex_match(line, match, whole)) {
                    ++notWhole;
                    continue;
                }
                ++found;
                // at() throws if a line names a writer tag above w3.
                numbers.at(std::stoi(match[1])).push_back(std::stoi(match[2]));
            }
        }
        EXPECT_EQ(notWhole, 0u);
        size_t duplicates = 0;
        for (int k = 0; k < writerCount; ++k) {
            std::vector<int> sorted = numbers[k];
            std::sort(sorted.begin(), sorted.end());
            // std::unique moves the repeated values of the sorted copy to the end, so the count
            // past its return is the number of duplicates.
            duplicates += sorted.end() - std::unique(sorted.begin(), sorted.end());
            std::vector<int> expected(linesEach);
            for (int n = 0; n < linesEach; ++n) expected[n] = n;
            // The unsorted numbers must be exactly 0 to linesEach - 1 in order. This one check
            // catches lines that were lost, repeated or reordered.
            EXPECT_TRUE(numbers[k] == expected) << "w" << k << ": lines lost, repeated or out of order";
        }
        EXPECT_EQ(duplicates, 0u);
        std::printf("| %s | %d / %zu | %zu | %zu | %s | %s | %d of %d |\n", testCase.name, writerCount * linesEach,
                    found, duplicates, notWhole, sizes.c_str(),
                    holder ? std::to_string(sizeAtRelease).c_str() : "-", warned, writerCount);
        // Flushes so the row appears before a later case can stop the test.
        std::fflush(stdout);
    }
}
