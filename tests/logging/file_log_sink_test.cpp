#include "logging/log_turn.h"
#include "logging/logger.h"
#include "platform/windows/posix_delete.h"
#include "tests/support/file_holder.h"
#include "tests/support/log_writer.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <regex>
#include <thread>

#include <windows.h>
#undef ERROR  // wingdi.h's macro would swallow LogLevel::ERROR

using namespace quorin::common;
using quorin::test::FileHeldByAnotherProcess;
using quorin::test::logFilePath;
using quorin::test::LogTurnHeldByAnotherProcess;
using quorin::test::ProcessResult;
using quorin::test::readFile;
using quorin::test::runLogWriter;
using quorin::test::splitLogLines;
using quorin::test::TempDir;
using quorin::test::writeFile;

namespace {

constexpr std::uintmax_t threshold = 5242880;

// `size` bytes of one line of dots, ending in its line feed as a writer's line does.
std::string filler(std::uintmax_t size) { return std::string(size - 1, '.') + '\n'; }

// The active file at the rotation's threshold, and "old1" to "old5" in .1 to .5.
void writeFullLog(const std::filesystem::path& active) {
    for (int i = 1; i <= 5; ++i) writeFile(logFilePath(active, i), "old" + std::to_string(i));
    writeFile(active, filler(threshold));
}

// Every line of a log file: "[HH:MM:SS.mmm] [LEVEL] " and the text.
std::vector<std::string> splitLines(const std::string& bytes) {
    EXPECT_TRUE(bytes.empty() || bytes.back() == '\n') << "the file ends inside a line";
    return splitLogLines(bytes);
}

const std::string activeWarning = R"(\[quorin-log-rotation\] MoveFileExW\(active -> \.1\) failed )"
                                  R"(\(GetLastError=32\); log will continue at oversize\. \(one-shot warning\)\n)";

std::string moveWarning(int from, const std::string& codes) {
    return R"(\[quorin-log-rotation\] MoveFileExW\(.*quorin\.log\.)" + std::to_string(from) + R"( -> .*quorin\.log\.)" +
           std::to_string(from + 1) + R"(\) failed \(GetLastError=()" + codes +
           R"()\); log will continue at oversize\. \(one-shot warning\)\n)";
}

// The folder's files by name, with their contents.
std::map<std::string, std::string> filesIn(const std::filesystem::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        files[entry.path().filename().string()] = readFile(entry.path());
    return files;
}

// The log's files by what follows "quorin.log" in their names ("" for the active file), without
// the lines' time stamps, so that whole states of the folder compare.
std::map<std::string, std::string> logFilesIn(const std::filesystem::path& dir) {
    const std::regex stamp(R"(\[[0-9:.]{12}\] \[INFO\] )");
    std::map<std::string, std::string> files;
    for (const auto& [name, bytes] : filesIn(dir))
        files[name.substr(std::string_view("quorin.log").size())] = std::regex_replace(bytes, stamp, "");
    return files;
}

// The log's files by what follows "quorin.log" in their names, each as its lines without their time
// stamps, and the filler of a full file as "(full)".
std::map<std::string, std::vector<std::string>> logLinesIn(const std::filesystem::path& dir) {
    const std::string stamped = "[00:00:00.000] [INFO] ";
    std::map<std::string, std::vector<std::string>> files;
    for (const auto& [name, bytes] : filesIn(dir)) {
        auto& lines = files[name.substr(std::string_view("quorin.log").size())];
        for (const auto& line : splitLogLines(bytes)) {
            if (line.size() > 1000 && line.find_first_not_of('.') == std::string::npos) lines.push_back("(full)");
            else if (line.size() >= stamped.size() && line.compare(14, 8, " [INFO] ") == 0)
                lines.push_back(line.substr(stamped.size()));
            else lines.push_back(line);
        }
    }
    return files;
}

// Whether this system frees the name of a deleted file at once while another handle that shares
// delete is still open on it: the POSIX delete of NTFS on Windows 10 1607 and later.
bool deletedNamesAreFreedAtOnce(const std::filesystem::path& scratch) {
    writeFile(scratch, "scratch");
    constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const HANDLE holder = CreateFileW(scratch.c_str(), GENERIC_READ, shareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    const HANDLE doomed = CreateFileW(scratch.c_str(), DELETE, shareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    const bool deleted = quorin::platform::markForPosixDelete(doomed);
    CloseHandle(doomed);
    const bool freed = deleted && GetFileAttributesW(scratch.c_str()) == INVALID_FILE_ATTRIBUTES;
    CloseHandle(holder);
    std::error_code ec;
    std::filesystem::remove(scratch, ec);
    return freed;
}

// The two objects that keep a writer from having the log's turn, made under its name before the
// writer comes: another kind of object, or a mutex whose rights grant this user nothing.
HANDLE eventUnderTheName(const std::wstring& name) { return CreateEventW(nullptr, TRUE, FALSE, name.c_str()); }

HANDLE mutexRefusingEveryone(const std::wstring& name) {
    ACL emptyList;
    SECURITY_DESCRIPTOR descriptor;
    if (!InitializeAcl(&emptyList, sizeof emptyList, ACL_REVISION) ||
        !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, &emptyList, FALSE))
        return nullptr;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
    return CreateMutexW(&attributes, FALSE, name.c_str());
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
    writeFile(path, filler(threshold - lineLength - 1));
    sink->write(LogLevel::INFO, message);
    EXPECT_EQ(std::filesystem::file_size(path), threshold - 1);
    EXPECT_FALSE(std::filesystem::exists(logFilePath(path, 1)));

    // Exactly at the threshold: the line is written first, then the whole file becomes .1.
    writeFile(path, filler(threshold - lineLength));
    sink->write(LogLevel::INFO, message);
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_TRUE(std::filesystem::exists(logFilePath(path, 1)));
    EXPECT_EQ(std::filesystem::file_size(logFilePath(path, 1)), threshold);
    EXPECT_EQ(readFile(logFilePath(path, 1)).substr(threshold - 4), "] x\n");

    sink->write(LogLevel::INFO, "next");
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(FileLogSink, RotationDropsTheOldestShiftsTheRestAndSkipsGaps) {
    TempDir dir;
    const auto path = dir / "quorin.log";
    auto sink = makeFileLogSink(path);
    writeFullLog(path);
    sink->write(LogLevel::INFO, "full");
    EXPECT_FALSE(std::filesystem::exists(path));
    for (int i = 2; i <= 5; ++i) EXPECT_EQ(readFile(logFilePath(path, i)), "old" + std::to_string(i - 1));
    EXPECT_EQ(std::filesystem::file_size(logFilePath(path, 1)), threshold + formatLogLine(LogLevel::INFO, "full").size() + 1);

    // With only .1 and .3: .3 becomes .4, .1 becomes .2, the active file .1.
    TempDir gaps;
    const auto gapPath = gaps / "quorin.log";
    auto gapSink = makeFileLogSink(gapPath);
    writeFile(logFilePath(gapPath, 1), "one");
    writeFile(logFilePath(gapPath, 3), "three");
    writeFile(gapPath, filler(threshold));
    gapSink->write(LogLevel::INFO, "x");
    EXPECT_EQ(readFile(logFilePath(gapPath, 2)), "one");
    EXPECT_EQ(readFile(logFilePath(gapPath, 4)), "three");
    EXPECT_FALSE(std::filesystem::exists(logFilePath(gapPath, 3)));
    EXPECT_TRUE(std::filesystem::exists(logFilePath(gapPath, 1)));
}

TEST(FileLogSink, FailedRenameWarnsOncePerSinkAndLoggingContinuesAtOversize) {
    TempDir dir;
    const auto path = dir / "quorin.log";
    writeFile(logFilePath(path, 1), "held");
    writeFile(path, filler(threshold));
    FileHeldByAnotherProcess holder(logFilePath(path, 1));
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
    EXPECT_EQ(readFile(logFilePath(path, 1)), "held");
    const auto lines = splitLines(readFile(path).substr(threshold));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[2].ends_with("] [INFO] c"));
}

// A log viewer holds one file of the rotation open (read and write sharing, no delete sharing)
// while the client logs many lines: nothing moves and no old file is lost, and once the viewer lets
// go the next line completes the rotation as one rotation.
TEST(FileLogSink, AFileHeldByAnotherProgramLosesNothingAndTheRotationCompletesOnRelease) {
    const struct {
        int heldSlot;  // 0: the active file
        std::string warning;
    } cases[] = {
        {0, activeWarning},
        {1, moveWarning(1, "32")},
        {3, moveWarning(3, "32")},
        {4, moveWarning(4, "32")},
        // A held .5 stands in the way of .4's move.
        {5, moveWarning(4, "32")},
    };
    constexpr int linesWhileHeld = 200;
    for (const auto& testCase : cases) {
        SCOPED_TRACE("held slot " + std::to_string(testCase.heldSlot));
        TempDir dir;
        const auto path = dir / "quorin.log";
        writeFullLog(path);
        auto sink = makeFileLogSink(path);

        FileHeldByAnotherProcess holder(logFilePath(path, testCase.heldSlot));
        ASSERT_TRUE(holder.held()) << holder.failure();
        testing::internal::CaptureStderr();
        for (int line = 0; line < linesWhileHeld; ++line) sink->write(LogLevel::INFO, "line " + std::to_string(line));
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(std::regex_match(warnings, std::regex(testCase.warning))) << warnings;

        EXPECT_EQ(filesIn(dir.path()).size(), 6u);
        for (int i = 1; i <= 5; ++i) EXPECT_EQ(readFile(logFilePath(path, i)), "old" + std::to_string(i));
        const std::string active = readFile(path);
        const auto lines = splitLines(active.substr(threshold));
        ASSERT_EQ(lines.size(), static_cast<size_t>(linesWhileHeld));
        EXPECT_TRUE(lines.back().ends_with("] [INFO] line " + std::to_string(linesWhileHeld - 1)));

        holder.release();
        sink->write(LogLevel::INFO, "released");
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_EQ(filesIn(dir.path()).size(), 5u);
        const std::string newest = readFile(logFilePath(path, 1));
        EXPECT_TRUE(newest.starts_with(active));
        EXPECT_EQ(splitLines(newest.substr(active.size())).size(), 1u);
        EXPECT_TRUE(newest.ends_with("] [INFO] released\n"));
        for (int i = 2; i <= 5; ++i) EXPECT_EQ(readFile(logFilePath(path, i)), "old" + std::to_string(i - 1));

        // From here on each rotation drops exactly the oldest file.
        writeFile(path, filler(threshold));
        sink->write(LogLevel::INFO, "next");
        EXPECT_EQ(readFile(logFilePath(path, 2)), newest);
        for (int i = 3; i <= 5; ++i) EXPECT_EQ(readFile(logFilePath(path, i)), "old" + std::to_string(i - 2));
        EXPECT_TRUE(readFile(logFilePath(path, 1)).ends_with("] [INFO] next\n"));
    }
}

// The same viewer while the client is started again and again (SteamVR starts it every day, and
// every command-line mode is a start of its own): each start warns once, and none loses an old log.
TEST(FileLogSink, AHeldLogSurvivesFiveStartsAndRotatesOnceWhenReleased) {
    const struct {
        int heldSlot;  // 0: the active file
        std::string warning;
    } cases[] = {
        {0, activeWarning},
        {3, moveWarning(3, "32")},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE("held slot " + std::to_string(testCase.heldSlot));
        TempDir dir;
        const auto path = dir / "quorin.log";
        writeFullLog(path);

        FileHeldByAnotherProcess holder(logFilePath(path, testCase.heldSlot));
        ASSERT_TRUE(holder.held()) << holder.failure();
        for (int start = 1; start <= 5; ++start) {
            const ProcessResult run = runLogWriter(path, "start" + std::to_string(start), 1);
            ASSERT_TRUE(run.started) << run.standardError;
            EXPECT_EQ(run.exitCode, 0u);
            EXPECT_TRUE(std::regex_match(run.standardError, std::regex(testCase.warning))) << run.standardError;
        }
        EXPECT_EQ(filesIn(dir.path()).size(), 6u);
        for (int i = 1; i <= 5; ++i) EXPECT_EQ(readFile(logFilePath(path, i)), "old" + std::to_string(i));
        const std::string active = readFile(path);
        const auto lines = splitLines(active.substr(threshold));
        ASSERT_EQ(lines.size(), 5u);
        for (int start = 1; start <= 5; ++start)
            EXPECT_TRUE(lines[start - 1].ends_with("] [INFO] start" + std::to_string(start) + " 0 end"));

        holder.release();
        const ProcessResult released = runLogWriter(path, "released", 1);
        EXPECT_EQ(released.exitCode, 0u);
        EXPECT_EQ(released.standardError, "");
        auto files = filesIn(dir.path());
        EXPECT_EQ(files.size(), 5u);
        EXPECT_EQ(files["quorin.log.1"].substr(0, active.size()), active);
        EXPECT_TRUE(files["quorin.log.1"].ends_with("] [INFO] released 0 end\n"));
        for (int i = 2; i <= 5; ++i) EXPECT_EQ(files["quorin.log." + std::to_string(i)], "old" + std::to_string(i - 1));
    }
}

// A start that ended in the middle of a rotation (the active file set aside as quorin.log.rotating,
// some older files shifted) leaves it on disk; the next start finishes it from what it finds, and
// the oldest file goes only if the rotation had not yet made room for the others.
TEST(FileLogSink, ARotationLeftHalfWayIsFinishedByTheNextStart) {
    using Files = std::map<std::string, std::string>;
    const struct {
        const char* name;
        Files before;
        int heldSlot;  // a viewer on this older file while the first starts run; 0: none
        Files after;
    } cases[] = {
        {"stopped right after setting the active file aside",
         {{".rotating", "aside"}, {".1", "old1"}, {".2", "old2"}, {".3", "old3"}, {".4", "old4"}, {".5", "old5"}},
         0,
         {{".1", "aside"}, {".2", "old1"}, {".3", "old2"}, {".4", "old3"}, {".5", "old4"}}},
        {"stopped after shifting .4 and .3",
         {{".rotating", "aside"}, {".1", "old1"}, {".2", "old2"}, {".4", "old3"}, {".5", "old4"}},
         0,
         {{".1", "aside"}, {".2", "old1"}, {".3", "old2"}, {".4", "old3"}, {".5", "old4"}}},
        {"stopped before its last move",
         {{".rotating", "aside"}, {".2", "old1"}, {".3", "old2"}},
         0,
         {{".1", "aside"}, {".2", "old1"}, {".3", "old2"}}},
        {"stopped while a viewer held .2",
         {{".rotating", "aside"}, {".1", "old1"}, {".2", "old2"}, {".3", "old3"}, {".4", "old4"}},
         2,
         {{".1", "aside"}, {".2", "old1"}, {".3", "old2"}, {".4", "old3"}, {".5", "old4"}}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        TempDir dir;
        const auto path = dir / "quorin.log";
        for (const auto& [suffix, bytes] : testCase.before) writeFile(dir / ("quorin.log" + suffix), bytes);

        std::string activeLines;
        if (testCase.heldSlot != 0) {
            FileHeldByAnotherProcess holder(logFilePath(path, testCase.heldSlot));
            ASSERT_TRUE(holder.held()) << holder.failure();
            for (const std::string tag : {"held1", "held2"}) {
                const ProcessResult run = runLogWriter(path, tag, 1);
                EXPECT_TRUE(std::regex_match(run.standardError, std::regex(moveWarning(testCase.heldSlot, "32"))))
                    << run.standardError;
                activeLines += tag + " 0 end\n";
            }
            Files unchanged = testCase.before;
            unchanged[""] = activeLines;
            EXPECT_EQ(logFilesIn(dir.path()), unchanged);
        }
        const ProcessResult run = runLogWriter(path, "next", 1);
        EXPECT_EQ(run.exitCode, 0u);
        EXPECT_EQ(run.standardError, "");
        Files finished = testCase.after;
        finished[""] = activeLines + "next 0 end\n";
        EXPECT_EQ(logFilesIn(dir.path()), finished);
    }
}

// Two processes (the running client and a command-line mode, or a second instance) log into one
// file at the same time: every line arrives whole, exactly once, and in its writer's order.
TEST(FileLogSink, TwoProcessesWritingAtOnceKeepEveryLineWholeAndExactlyOnce) {
    TempDir dir;
    const auto path = dir / "quorin.log";
    const std::wstring gate = L"Local\\quorin-log-writers-" + std::to_wstring(GetCurrentProcessId());
    const HANDLE ready = CreateSemaphoreW(nullptr, 0, 2, (gate + L"-ready").c_str());
    const HANDLE go = CreateEventW(nullptr, TRUE, FALSE, (gate + L"-go").c_str());
    ASSERT_TRUE(ready != nullptr && go != nullptr);

    constexpr int linesEach = 4000;
    const std::string tags[] = {"first-writer", "second-writer"};
    ProcessResult results[2];
    std::thread writers[2];
    for (int k = 0; k < 2; ++k)
        writers[k] = std::thread([&, k] { results[k] = runLogWriter(path, tags[k], linesEach, {.gate = gate}); });
    // Both are started and waiting before either writes a line.
    for (int k = 0; k < 2; ++k) EXPECT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
    SetEvent(go);
    for (auto& writer : writers) writer.join();
    CloseHandle(ready);
    CloseHandle(go);
    for (const auto& result : results) {
        ASSERT_TRUE(result.started) << result.standardError;
        EXPECT_EQ(result.exitCode, 0u) << result.standardError;
    }

    const std::regex whole(R"(\[[0-9:.]{12}\] \[INFO\] ([a-z-]+) ([0-9]+) end)");
    std::map<std::string, std::vector<int>> numbersByWriter;
    std::vector<std::string> broken;
    for (const auto& line : splitLines(readFile(path))) {
        std::smatch match;
        if (std::regex_match(line, match, whole)) numbersByWriter[match[1]].push_back(std::stoi(match[2]));
        else broken.push_back(line);
    }
    EXPECT_TRUE(broken.empty()) << broken.size() << " lines not whole, the first: " << broken.front();
    std::vector<int> expected(linesEach);
    std::iota(expected.begin(), expected.end(), 0);
    for (const auto& tag : tags) {
        const auto& numbers = numbersByWriter[tag];
        EXPECT_EQ(numbers.size(), static_cast<size_t>(linesEach)) << tag;
        EXPECT_TRUE(numbers == expected) << tag << ": lines lost, repeated or out of order";
    }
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

// A writer cut short (a full disk, a process that ended mid-write) leaves the file inside a line:
// whichever writer comes next starts its line on a line of its own.
TEST(FileLogSink, ALineStartsOnALineOfItsOwnWhateverTheFileEndsIn) {
    const struct {
        const char* name;
        std::string before;
        std::vector<std::string> linesBefore;
    } cases[] = {
        {"no file", "", {}},
        {"a whole line", "whole\n", {"whole"}},
        {"a line cut short", "[12:00:00.000] [INFO] cut sh", {"[12:00:00.000] [INFO] cut sh"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        TempDir dir;
        const auto path = dir / "quorin.log";
        if (!testCase.before.empty()) writeFile(path, testCase.before);
        makeFileLogSink(path)->write(LogLevel::INFO, "next");
        const auto lines = splitLines(readFile(path));
        ASSERT_EQ(lines.size(), testCase.linesBefore.size() + 1);
        EXPECT_TRUE(std::equal(testCase.linesBefore.begin(), testCase.linesBefore.end(), lines.begin()));
        EXPECT_TRUE(std::regex_match(lines.back(), std::regex(R"(\[[0-9:.]{12}\] \[INFO\] next)"))) << lines.back();
    }
}

// A process that keeps the turn (stopped in a debugger) delays a line by the patience at most, and
// the lines still arrive; nothing is rotated without the turn, since its holder may be rotating.
TEST(FileLogSink, WhileAnotherProcessKeepsTheTurnLinesAreWrittenAndNothingMoves) {
    TempDir dir;
    const auto path = dir / "quorin.log";
    writeFullLog(path);
    auto sink = makeFileLogSink(path);
    LogTurnHeldByAnotherProcess holder(path);
    ASSERT_TRUE(holder.held()) << holder.failure();

    testing::internal::CaptureStderr();
    sink->write(LogLevel::INFO, "without the turn 1");
    sink->write(LogLevel::INFO, "without the turn 2");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(filesIn(dir.path()).size(), 6u);
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(readFile(logFilePath(path, i)), "old" + std::to_string(i));
    const std::string active = readFile(path);
    const auto lines = splitLines(active.substr(threshold));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].ends_with("] [INFO] without the turn 2"));

    holder.release();
    sink->write(LogLevel::INFO, "with the turn");
    EXPECT_FALSE(std::filesystem::exists(path));
    const std::string newest = readFile(logFilePath(path, 1));
    EXPECT_TRUE(newest.starts_with(active));
    EXPECT_TRUE(newest.ends_with("] [INFO] with the turn\n"));
    for (int i = 2; i <= 5; ++i) EXPECT_EQ(readFile(logFilePath(path, i)), "old" + std::to_string(i - 1));
}

// A writer that ended while it had the turn may have stopped in the middle of a rotation: the next
// writer takes the turn at once and finishes it, even one that had already looked for an
// unfinished rotation at its first line.
TEST(FileLogSink, ATurnLeftByAnEndedWriterIsTakenAndItsRotationFinished) {
    TempDir dir;
    const auto path = dir / "quorin.log";
    auto sink = makeFileLogSink(path);
    sink->write(LogLevel::INFO, "before");
    writeFile(dir / "quorin.log.rotating", "aside");
    writeFile(logFilePath(path, 1), "old1");
    ASSERT_TRUE(quorin::test::endWhileHoldingTheLogTurn(path));

    sink->write(LogLevel::INFO, "after");
    EXPECT_EQ(logFilesIn(dir.path()), (std::map<std::string, std::string>{
                                          {"", "before\nafter\n"}, {".1", "aside"}, {".2", "old1"}}));
}

// Another program made an object of another kind under the turn's name first, or a mutex that this
// user may not use: the sink says so once, and its lines are still written, without rotating. Once
// the name is free again the next line has the turn and rotates.
TEST(FileLogSink, ATurnThatCannotBeHadIsSaidOnceAndTheLinesAreStillWritten) {
    const struct {
        const char* name;
        HANDLE (*make)(const std::wstring&);
        const char* error;
    } cases[] = {
        {"an event under its name", eventUnderTheName, "6"},
        {"a mutex that refuses this user", mutexRefusingEveryone, "5"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        TempDir dir;
        const auto path = dir / "quorin.log";
        writeFullLog(path);
        const HANDLE inTheWay = testCase.make(logTurnName(path));
        ASSERT_NE(inTheWay, nullptr);
        auto sink = makeFileLogSink(path);

        testing::internal::CaptureStderr();
        for (int line = 0; line < 3; ++line) sink->write(LogLevel::INFO, "line " + std::to_string(line));
        const std::string warnings = testing::internal::GetCapturedStderr();
        const std::regex warning(R"(\[quorin-log-turn\] CreateMutexExW\(Local\\quorin-log-[0-9a-f]{16}\) failed )"
                                 R"(\(GetLastError=)" + std::string(testCase.error) +
                                 R"(\); log will continue without rotation\. \(one-shot warning\)\n)");
        EXPECT_TRUE(std::regex_match(warnings, warning)) << warnings;
        using Lines = std::vector<std::string>;
        EXPECT_EQ(logLinesIn(dir.path()),
                  (std::map<std::string, Lines>{{"", {"(full)", "line 0", "line 1", "line 2"}},
                                                {".1", {"old1"}}, {".2", {"old2"}}, {".3", {"old3"}},
                                                {".4", {"old4"}}, {".5", {"old5"}}}));

        CloseHandle(inTheWay);
        testing::internal::CaptureStderr();
        sink->write(LogLevel::INFO, "free");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(logLinesIn(dir.path()),
                  (std::map<std::string, Lines>{{".1", {"(full)", "line 0", "line 1", "line 2", "free"}},
                                                {".2", {"old1"}}, {".3", {"old2"}}, {".4", {"old3"}},
                                                {".5", {"old4"}}}));
    }
}

// A log follower, a scanner or the indexer holds .5 open with delete sharing while the log is due to
// rotate, through a full active file or a rotation left half way. Where the system frees a deleted
// file's name at once the rotation completes at once; elsewhere (Wine 8 refuses the POSIX delete)
// .5's name stays until the holder lets go: nothing moves until then, and then one rotation.
TEST(FileLogSink, TheOldestFileHeldWithDeleteSharingMovesNothingUntilItsNameIsFree) {
    using Lines = std::vector<std::string>;
    using Files = std::map<std::string, Lines>;
    const Files older = {{".1", {"old1"}}, {".2", {"old2"}}, {".3", {"old3"}}, {".4", {"old4"}}};
    const Files shifted = {{".2", {"old1"}}, {".3", {"old2"}}, {".4", {"old3"}}, {".5", {"old4"}}};
    const auto with = [](Files files, const Files& more) {
        files.insert(more.begin(), more.end());
        return files;
    };
    const struct {
        const char* name;
        bool leftHalfWay;  // false: the active file is full
        Files whileHeld;   // without .5, which the older delete leaves unreadable on Windows
        Files afterRelease;
        Files heldWhereFreedAtOnce;
    } cases[] = {
        {"a full active file", false, with(older, {{"", {"(full)", "line 0", "line 1", "line 2"}}}),
         with(shifted, {{".1", {"(full)", "line 0", "line 1", "line 2", "released"}}}),
         with(shifted, {{"", {"line 1", "line 2"}}, {".1", {"(full)", "line 0"}}})},
        {"a rotation left half way", true,
         with(older, {{"", {"line 0", "line 1", "line 2"}}, {".rotating", {"aside"}}}),
         with(shifted, {{"", {"line 0", "line 1", "line 2", "released"}}, {".1", {"aside"}}}),
         with(shifted, {{"", {"line 0", "line 1", "line 2"}}, {".1", {"aside"}}})},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        TempDir dir;
        const bool freedAtOnce = deletedNamesAreFreedAtOnce(dir / "scratch");
        const auto path = dir / "quorin.log";
        if (testCase.leftHalfWay) {
            for (int i = 1; i <= 5; ++i) writeFile(logFilePath(path, i), "old" + std::to_string(i));
            writeFile(dir / "quorin.log.rotating", "aside");
        } else {
            writeFullLog(path);
        }
        auto sink = makeFileLogSink(path);

        FileHeldByAnotherProcess holder(logFilePath(path, 5), FileHeldByAnotherProcess::Sharing::ReadWriteDelete);
        ASSERT_TRUE(holder.held()) << holder.failure();
        testing::internal::CaptureStderr();
        for (int line = 0; line < 3; ++line) sink->write(LogLevel::INFO, "line " + std::to_string(line));
        const std::string warnings = testing::internal::GetCapturedStderr();
        Files files = logLinesIn(dir.path());
        if (freedAtOnce) {
            EXPECT_EQ(warnings, "");
            EXPECT_EQ(files, testCase.heldWhereFreedAtOnce);
            holder.release();
            sink->write(LogLevel::INFO, "released");
            Files released = testCase.heldWhereFreedAtOnce;
            released[""].push_back("released");
            EXPECT_EQ(logLinesIn(dir.path()), released);
            continue;
        }
        EXPECT_TRUE(std::regex_match(warnings, std::regex(moveWarning(4, "183")))) << warnings;
        EXPECT_EQ(files.erase(".5"), 1u) << "the name of the deleted .5 is gone";
        EXPECT_EQ(files, testCase.whileHeld);

        holder.release();
        testing::internal::CaptureStderr();
        sink->write(LogLevel::INFO, "released");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(logLinesIn(dir.path()), testCase.afterRelease);
    }
}
