#include "logging/logger.h"
#include "tests/support/file_holder.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

using namespace quorin::common;
using quorin::test::FileHeldByAnotherProcess;
using quorin::test::readFile;
using quorin::test::TempDir;
using quorin::test::writeFile;

namespace {

constexpr std::uintmax_t threshold = 5242880;

std::filesystem::path rotated(const std::filesystem::path& active, int i) {
    auto path = active;
    path += L".";
    path += std::to_wstring(i);
    return path;
}

// Every line of a log file: "[HH:MM:SS.mmm] [LEVEL] " and the text.
std::vector<std::string> splitLines(const std::string& bytes) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(bytes.substr(start, end - start));
    EXPECT_EQ(start, bytes.size()) << "the file ends inside a line";
    return lines;
}

}  // namespace

TEST(FileLogSink, CreatesMissingFoldersAndAppendsLinesEndingInOneLineFeed) {
    TempDir dir;
    const auto path = dir / "a" / "b" / "quorin.log";
    auto sink = makeFileLogSink(path);
    EXPECT_TRUE(std::filesystem::is_directory(path.parent_path()));
    EXPECT_FALSE(std::filesystem::exists(path));

    sink->write(LogLevel::INFO, "first");
    sink->write(LogLevel::ERROR, "two\nlines");
    const std::string bytes = readFile(path);
    EXPECT_EQ(bytes.find('\r'), std::string::npos);
    const std::regex shape(R"(\[[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\] \[INFO\] first\n)"
                           R"(\[[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\] \[ERROR\] two\nlines\n)");
    EXPECT_TRUE(std::regex_match(bytes, shape)) << bytes;
}

TEST(FileLogSink, RotatesOnlyOnceTheFileReachesTheThreshold) {
    TempDir dir;
    const auto path = dir / "quorin.log";
    auto sink = makeFileLogSink(path);
    const std::string message = "x";
    const size_t lineLength = formatLogLine(LogLevel::INFO, message).size() + 1;

    // One byte short of the threshold after the line: no rotation.
    writeFile(path, std::string(threshold - lineLength - 1, '.'));
    sink->write(LogLevel::INFO, message);
    EXPECT_EQ(std::filesystem::file_size(path), threshold - 1);
    EXPECT_FALSE(std::filesystem::exists(rotated(path, 1)));

    // Exactly at the threshold: the line is written first, then the whole file becomes .1.
    writeFile(path, std::string(threshold - lineLength, '.'));
    sink->write(LogLevel::INFO, message);
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_TRUE(std::filesystem::exists(rotated(path, 1)));
    EXPECT_EQ(std::filesystem::file_size(rotated(path, 1)), threshold);
    EXPECT_EQ(readFile(rotated(path, 1)).substr(threshold - 4), "] x\n");

    sink->write(LogLevel::INFO, "next");
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(FileLogSink, RotationDropsTheOldestShiftsTheRestAndSkipsGaps) {
    TempDir dir;
    const auto path = dir / "quorin.log";
    auto sink = makeFileLogSink(path);
    for (int i = 1; i <= 5; ++i) writeFile(rotated(path, i), "old" + std::to_string(i));
    writeFile(path, std::string(threshold, '.'));
    sink->write(LogLevel::INFO, "full");
    EXPECT_FALSE(std::filesystem::exists(path));
    for (int i = 2; i <= 5; ++i) EXPECT_EQ(readFile(rotated(path, i)), "old" + std::to_string(i - 1));
    EXPECT_EQ(std::filesystem::file_size(rotated(path, 1)), threshold + formatLogLine(LogLevel::INFO, "full").size() + 1);

    // With only .1 and .3: .3 becomes .4, .1 becomes .2, the active file .1.
    TempDir gaps;
    const auto gapPath = gaps / "quorin.log";
    auto gapSink = makeFileLogSink(gapPath);
    writeFile(rotated(gapPath, 1), "one");
    writeFile(rotated(gapPath, 3), "three");
    writeFile(gapPath, std::string(threshold, '.'));
    gapSink->write(LogLevel::INFO, "x");
    EXPECT_EQ(readFile(rotated(gapPath, 2)), "one");
    EXPECT_EQ(readFile(rotated(gapPath, 4)), "three");
    EXPECT_FALSE(std::filesystem::exists(rotated(gapPath, 3)));
    EXPECT_TRUE(std::filesystem::exists(rotated(gapPath, 1)));
}

TEST(FileLogSink, FailedRenameWarnsOncePerSinkAndLoggingContinuesAtOversize) {
    TempDir dir;
    const auto path = dir / "quorin.log";
    writeFile(rotated(path, 1), "held");
    writeFile(path, std::string(threshold, '.'));
    FileHeldByAnotherProcess holder(rotated(path, 1));
    ASSERT_TRUE(holder.held()) << holder.failure();

    auto sink = makeFileLogSink(path);
    testing::internal::CaptureStderr();
    sink->write(LogLevel::INFO, "a");
    sink->write(LogLevel::INFO, "b");
    const std::string firstSink = testing::internal::GetCapturedStderr();

    auto laterSink = makeFileLogSink(path);
    testing::internal::CaptureStderr();
    laterSink->write(LogLevel::INFO, "c");
    const std::string secondSink = testing::internal::GetCapturedStderr();
    holder.release();

    const std::regex warning(R"(\[quorin-log-rotation\] MoveFileExW\(.*quorin\.log\.1 -> .*quorin\.log\.2\) failed )"
                             R"(\(GetLastError=32\); log will continue at oversize\. \(one-shot warning\)\n)");
    EXPECT_TRUE(std::regex_match(firstSink, warning)) << firstSink;
    EXPECT_TRUE(std::regex_match(secondSink, warning)) << secondSink;
    EXPECT_EQ(readFile(rotated(path, 1)), "held");
    const auto lines = splitLines(readFile(path).substr(threshold));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[2].ends_with("] [INFO] c"));
}

// A log viewer holds one file of the rotation open (read and write sharing, no delete sharing)
// while the client logs many lines: no old file is lost beyond the one oldest that the rotation
// drops, and once the viewer lets go the next line completes the rotation.
TEST(FileLogSink, AFileHeldByAnotherProgramLosesNothingAndTheRotationCompletesOnRelease) {
    const std::string sharingViolation = "32";
    const std::string activeWarning = R"(\[quorin-log-rotation\] MoveFileExW\(active -> \.1\) failed )"
                                      R"(\(GetLastError=32\); log will continue at oversize\. \(one-shot warning\)\n)";
    const auto moveWarning = [](int from, const std::string& codes) {
        return R"(\[quorin-log-rotation\] MoveFileExW\(.*quorin\.log\.)" + std::to_string(from) +
               R"( -> .*quorin\.log\.)" + std::to_string(from + 1) + R"(\) failed \(GetLastError=()" + codes +
               R"()\); log will continue at oversize\. \(one-shot warning\)\n)";
    };
    const struct {
        int heldSlot;  // 0: the active file
        bool oldestDroppedWhileHeld;
        std::string warning;
    } cases[] = {
        {0, true, activeWarning},
        {1, true, moveWarning(1, sharingViolation)},
        {3, true, moveWarning(3, sharingViolation)},
        {4, false, moveWarning(4, sharingViolation)},
        // Held as the target of a replacing move: Windows reports a denied access.
        {5, false, moveWarning(4, "5|32")},
    };
    constexpr int linesWhileHeld = 200;
    for (const auto& testCase : cases) {
        SCOPED_TRACE("held slot " + std::to_string(testCase.heldSlot));
        TempDir dir;
        const auto path = dir / "quorin.log";
        for (int i = 1; i <= 5; ++i) writeFile(rotated(path, i), "old" + std::to_string(i));
        writeFile(path, std::string(threshold, '.'));
        auto sink = makeFileLogSink(path);

        FileHeldByAnotherProcess holder(testCase.heldSlot == 0 ? path : rotated(path, testCase.heldSlot));
        ASSERT_TRUE(holder.held()) << holder.failure();
        testing::internal::CaptureStderr();
        for (int line = 0; line < linesWhileHeld; ++line) sink->write(LogLevel::INFO, "line " + std::to_string(line));
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(std::regex_match(warnings, std::regex(testCase.warning))) << warnings;

        std::multiset<std::string> oldFiles;
        for (int i = 1; i <= 5; ++i) {
            if (std::filesystem::exists(rotated(path, i))) oldFiles.insert(readFile(rotated(path, i)));
        }
        std::multiset<std::string> expectedOldFiles{"old1", "old2", "old3", "old4"};
        if (!testCase.oldestDroppedWhileHeld) expectedOldFiles.insert("old5");
        EXPECT_EQ(oldFiles, expectedOldFiles);
        const std::string active = readFile(path);
        const auto lines = splitLines(active.substr(threshold));
        ASSERT_EQ(lines.size(), static_cast<size_t>(linesWhileHeld));
        EXPECT_TRUE(lines.back().ends_with("] [INFO] line " + std::to_string(linesWhileHeld - 1)));

        holder.release();
        sink->write(LogLevel::INFO, "released");
        EXPECT_FALSE(std::filesystem::exists(path));
        const std::string newest = readFile(rotated(path, 1));
        EXPECT_TRUE(newest.starts_with(active));
        EXPECT_EQ(splitLines(newest.substr(active.size())).size(), 1u);
        EXPECT_TRUE(newest.ends_with("] [INFO] released\n"));
        for (int i = 2; i <= 5; ++i) EXPECT_EQ(readFile(rotated(path, i)), "old" + std::to_string(i - 1));

        // From here on each rotation drops exactly the oldest file.
        writeFile(path, std::string(threshold, '.'));
        sink->write(LogLevel::INFO, "next");
        EXPECT_EQ(readFile(rotated(path, 2)), newest);
        for (int i = 3; i <= 5; ++i) EXPECT_EQ(readFile(rotated(path, i)), "old" + std::to_string(i - 2));
        EXPECT_TRUE(readFile(rotated(path, 1)).ends_with("] [INFO] next\n"));
    }
}

// Another writer of the same log (a second start of the client) rotated into the gap a failed
// rotation left: nothing is overwritten, and the rotation starts over.
TEST(FileLogSink, AGapFilledByAnotherWriterStartsTheRotationOver) {
    TempDir dir;
    const auto path = dir / "quorin.log";
    for (int i = 1; i <= 5; ++i) writeFile(rotated(path, i), "old" + std::to_string(i));
    writeFile(path, std::string(threshold, '.'));
    auto sink = makeFileLogSink(path);
    {
        FileHeldByAnotherProcess holder(path);
        ASSERT_TRUE(holder.held()) << holder.failure();
        testing::internal::CaptureStderr();
        sink->write(LogLevel::INFO, "held");
        testing::internal::GetCapturedStderr();
    }
    ASSERT_FALSE(std::filesystem::exists(rotated(path, 1)));
    writeFile(rotated(path, 1), "other writer");

    sink->write(LogLevel::INFO, "after");
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(readFile(rotated(path, 1)).ends_with("] [INFO] after\n"));
    EXPECT_EQ(readFile(rotated(path, 2)), "other writer");
    for (int i = 3; i <= 5; ++i) EXPECT_EQ(readFile(rotated(path, i)), "old" + std::to_string(i - 2));
}

TEST(FileLogSink, ConcurrentLoggersProduceWholeLinesNoneLost) {
    TempDir dir;
    const auto path = dir / "quorin.log";
    auto logger = makeMultiSinkLogger({makeFileLogSink(path)});
    constexpr int threads = 8;
    constexpr int perThread = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i)
                logger->log(LogLevel::INFO, "thread " + std::to_string(t) + " line " + std::to_string(i) + " end");
        });
    }
    for (auto& worker : workers) worker.join();

    const auto lines = splitLines(readFile(path));
    ASSERT_EQ(lines.size(), static_cast<size_t>(threads * perThread));
    const std::regex whole(R"(\[[0-9:.]{12}\] \[INFO\] thread ([0-9]) line ([0-9]+) end)");
    std::vector<int> next(threads, 0);
    for (const auto& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, whole)) << line;
        const int t = std::stoi(match[1]);
        EXPECT_EQ(std::stoi(match[2]), next[t]++) << "lines of one thread out of order";
    }
}

TEST(FileLogSink, UnopenableFileDropsTheLineSilently) {
    TempDir dir;
    std::filesystem::create_directory(dir / "quorin.log");
    auto sink = makeFileLogSink(dir / "quorin.log");
    sink->write(LogLevel::INFO, "lost");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "quorin.log"));
}

TEST(FileLogSink, AFileThatCannotBeOpenedIsTriedAgainOnTheNextLine) {
    TempDir dir;
    const auto path = dir / "quorin.log";
    writeFile(path, "before\n");
    auto sink = makeFileLogSink(path);
    {
        FileHeldByAnotherProcess holder(path, FileHeldByAnotherProcess::Sharing::None);
        ASSERT_TRUE(holder.held()) << holder.failure();
        sink->write(LogLevel::INFO, "lost");
    }
    sink->write(LogLevel::INFO, "kept");
    const auto lines = splitLines(readFile(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "before");
    EXPECT_TRUE(lines[1].ends_with("] [INFO] kept")) << lines[1];
}
