/*
 * Tests writeFileDurably and copyFileDurably. Each puts content into a temporary file, flushes it
 * through a flush function the caller may pass, and only then makes it the target. It does this
 * either with ReplaceFileW when the target exists or with a write-through move. Each
 * DurableFileResult names the failed step and its error, and whether the temporary was kept and
 * why moving it failed. Test seams stand in for the flush and the replace. RecordedRetryPauses
 * records the pauses between retries, optionally releasing a FileHeldByAnotherProcess, and the
 * cases show the pauses of 100, 200, 300 and 400 ms.
 */
#include "platform/windows/durable_file.h"

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/durable_file_seams.h"
#include "tests/support/file_holder.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

using quorin::platform::copyFileDurably;
using quorin::platform::DurableFileResult;
using quorin::platform::DurableFileStep;
using quorin::platform::ReplaceMethod;
using quorin::platform::writeFileDurably;
using quorin::test::FileHeldByAnotherProcess;
using quorin::test::readFile;
using quorin::test::RecordedRetryPauses;
using quorin::test::TempDir;
using quorin::test::writeFile;

namespace {

constexpr DWORD kFlushError = ERROR_DISK_FULL;

// A disk that takes the bytes into its cache but cannot put them on the platter.
bool failingFlush(void* /*fileHandle*/) {
    // The error is set before returning false, so the result is expected to report it as
    // result.error.
    SetLastError(kFlushError);
    return false;
}

// What the flush saw: the temporary's size through its handle and the target's content then.
struct FlushWitness {
    fs::path target;
    int calls = 0;
    LONGLONG temporarySize = -1;
    std::optional<std::string> targetContent;
};
// The flush seam is a plain function taking a handle, so what it observes is kept in this global
// and reset before each case.
FlushWitness witness;

// Records what it sees and then calls the real flush, so the write still goes through.
bool witnessingFlush(void* fileHandle) {
    ++witness.calls;
    LARGE_INTEGER size{};
    if (GetFileSizeEx(fileHandle, &size)) {
        witness.temporarySize = size.QuadPart;
    }
    // Reading the target during the flush shows whether it had already been replaced, which must
    // not happen before the flush.
    if (fs::exists(witness.target)) {
        witness.targetContent = readFile(witness.target);
    }
    return quorin::platform::flushFileToDisk(fileHandle);
}

std::optional<std::string> contentOf(const fs::path& path) {
    return fs::exists(path) ? std::optional<std::string>(readFile(path)) : std::nullopt;
}

const char* methodName(ReplaceMethod method) {
    return method == ReplaceMethod::ReplaceFileWhenPresent ? "ReplaceFileW when present" : "move with write-through";
}

}  // namespace

TEST(WriteFileDurably, FlushesTheWholeTemporaryBeforeItTakesTheTargetsPlace) {
    for (const ReplaceMethod method : {ReplaceMethod::ReplaceFileWhenPresent, ReplaceMethod::MoveWriteThrough}) {
        for (const bool targetExists : {true, false}) {
            SCOPED_TRACE(std::string(methodName(method)) + (targetExists ? ", target exists" : ", first write"));
            TempDir dir;
            const fs::path target = dir / "out.json";
            if (targetExists) {
                writeFile(target, "old");
            }
            witness = FlushWitness{target, 0, -1, std::nullopt};
            const std::string bytes(70000, 'n');
            const DurableFileResult result =
                writeFileDurably(target, dir / "out.json.tmp", bytes, method, witnessingFlush);
            EXPECT_TRUE(result.ok());
            EXPECT_EQ(result.error, 0u);
            EXPECT_EQ(witness.calls, 1);
            // The size seen through the handle equals all 70000 bytes, so the whole content was
            // written before the flush.
            EXPECT_EQ(witness.temporarySize, static_cast<LONGLONG>(bytes.size()));
            EXPECT_EQ(witness.targetContent, targetExists ? std::optional<std::string>("old") : std::nullopt);
            EXPECT_EQ(readFile(target), bytes);
            // After success the temporary no longer exists under its own name.
            EXPECT_FALSE(fs::exists(dir / "out.json.tmp"));
        }
    }
}

// A flush that fails is a write that failed: nothing may take the target's place.
TEST(WriteFileDurably, AFailedFlushLeavesTheTargetAsItWasAndRemovesTheTemporary) {
    for (const ReplaceMethod method : {ReplaceMethod::ReplaceFileWhenPresent, ReplaceMethod::MoveWriteThrough}) {
        for (const bool targetExists : {true, false}) {
            SCOPED_TRACE(std::string(methodName(method)) + (targetExists ? ", target exists" : ", first write"));
            TempDir dir;
            const fs::path target = dir / "vrcompositor_bindings_generic_hmd.json";
            const fs::path temporary = dir / "vrcompositor_bindings_generic_hmd.json.quorin_tmp";
            if (targetExists) {
                writeFile(target, "{\"kept\": true}");
            }
            const DurableFileResult result = writeFileDurably(target, temporary, "{}", method, failingFlush);
            EXPECT_EQ(result.failedStep, DurableFileStep::FlushTemporary);
            EXPECT_EQ(result.error, kFlushError);
            // Without a prior target, the target must still not exist after the failure.
            EXPECT_EQ(contentOf(target), targetExists ? std::optional<std::string>("{\"kept\": true}") : std::nullopt);
            EXPECT_FALSE(fs::exists(temporary));
        }
    }
}

TEST(WriteFileDurably, EachFailingStepIsNamedWithItsError) {
    TempDir dir;
    // kept.json and folder/inside are checked after every case to show that a failure leaves them
    // untouched.
    writeFile(dir / "kept.json", "kept");
    fs::create_directories(dir / "folder" / "inside");
    struct Case {
        const char* name;
        fs::path target;
        fs::path temporary;
        ReplaceMethod method;
        DurableFileStep step;
        DWORD error;
    } cases[] = {
        {"temporary in a missing folder", dir / "missing" / "a.json", dir / "missing" / "a.json.tmp",
         ReplaceMethod::MoveWriteThrough, DurableFileStep::OpenTemporary, ERROR_PATH_NOT_FOUND},
        {"temporary is a folder", dir / "kept.json", dir / "folder", ReplaceMethod::MoveWriteThrough,
         DurableFileStep::OpenTemporary, ERROR_ACCESS_DENIED},
        {"target is a folder, moved", dir / "folder", dir / "folder.tmp", ReplaceMethod::MoveWriteThrough,
         DurableFileStep::MoveToTarget, ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DurableFileResult result = writeFileDurably(c.target, c.temporary, "new", c.method);
        EXPECT_EQ(result.failedStep, c.step);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(readFile(dir / "kept.json"), "kept");
        EXPECT_TRUE(fs::is_directory(dir / "folder" / "inside"));
        // is_regular_file rather than exists, because in the second case the temporary path is the
        // existing folder.
        EXPECT_FALSE(fs::is_regular_file(c.temporary));
    }
}

// Windows documents that a replace without a backup name may fail after it removed the target
// (ERROR_UNABLE_TO_MOVE_REPLACEMENT) or moved it aside (..._2); the temporary is then the only copy.
TEST(WriteFileDurably, AReplaceThatFailsHalfWayNeverLosesBothContents) {
    // The pauses recorded when every retry of the replace is refused.
    const std::vector<unsigned long> everyPause{100, 200, 300, 400};
    struct Case {
        const char* name;
        quorin::platform::ReplaceFileFn replace;
        bool ok;
        DWORD error;
        std::optional<std::string> target;
        bool temporaryKept;
        DWORD keptMoveError;
        std::vector<unsigned long> pauses;
    } cases[] = {
        {"refused, both keep their names", quorin::test::replaceRefusedLeavingBoth, false,
         ERROR_UNABLE_TO_REMOVE_REPLACED, "old", false, 0, everyPause},
        {"target removed", quorin::test::replaceRemovingTheTargetOnly, true, 0, "new", false, 0, {}},
        {"target moved aside", quorin::test::replaceMovingTheTargetAsideOnly, true, 0, "new", false, 0, {}},
        {"target removed and its name blocked", quorin::test::replaceRemovingTheTargetThenBlockingIt, false,
         ERROR_UNABLE_TO_MOVE_REPLACEMENT, std::nullopt, true, ERROR_ACCESS_DENIED, everyPause},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path target = dir / "config.json";
        const fs::path temporary = dir / "config.json.tmp";
        writeFile(target, "old");
        // Collects the retry pauses for as long as it exists.
        RecordedRetryPauses pauses;
        const DurableFileResult result = writeFileDurably(target, temporary, "new", ReplaceMethod::ReplaceFileWhenPresent,
                                                          quorin::platform::flushFileToDisk, c.replace);
        EXPECT_EQ(result.ok(), c.ok);
        EXPECT_EQ(result.failedStep, c.ok ? DurableFileStep::None : DurableFileStep::ReplaceTarget);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.temporaryKept, c.temporaryKept);
        EXPECT_EQ(result.keptMoveError, c.keptMoveError);
        EXPECT_EQ(pauses.pauses(), c.pauses);
        if (c.target) {
            EXPECT_EQ(readFile(target), *c.target);
        } else {
            // In the blocked case the target's name is a folder containing "inside", so the target
            // itself cannot be read.
            EXPECT_TRUE(fs::is_regular_file(target / "inside"));
        }
        EXPECT_EQ(contentOf(temporary), c.temporaryKept ? std::optional<std::string>("new") : std::nullopt);
        // What the system moved aside stays as the system left it.
        if (c.replace == quorin::test::replaceMovingTheTargetAsideOnly) {
            EXPECT_EQ(readFile(quorin::test::movedAsideName(target)), "old");
        }
    }
}

// SteamVR reading its file, or a scanner opening one just closed, holds it without delete sharing:
// Wine refuses ReplaceFileW then with ERROR_SHARING_VIOLATION and MoveFileExW with
// ERROR_ACCESS_DENIED.
TEST(DurableReplace, AHoldThatEndsIsWaitedOutAndOneThatLastsFailsAsBefore) {
    enum class Operation { ReplaceFile, Move, Copy };
    struct Case {
        const char* name;
        Operation operation;
        DurableFileStep step;
        DWORD error;
    } cases[] = {
        {"ReplaceFileW", Operation::ReplaceFile, DurableFileStep::ReplaceTarget, ERROR_SHARING_VIOLATION},
        {"move with write-through", Operation::Move, DurableFileStep::MoveToTarget, ERROR_ACCESS_DENIED},
        {"copy", Operation::Copy, DurableFileStep::MoveToTarget, ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        for (const bool letGo : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (letGo ? ", let go at the first refusal" : ", held to the end"));
            TempDir dir;
            const fs::path target = dir / "vrcompositor_bindings_generic_hmd.json";
            const fs::path temporary = dir / "vrcompositor_bindings_generic_hmd.json.quorin_tmp";
            writeFile(target, "old");
            writeFile(dir / "source.json", "new");
            FileHeldByAnotherProcess holder(target);
            ASSERT_TRUE(holder.held()) << holder.failure();
            DurableFileResult result;
            std::vector<unsigned long> pauses;
            {
                // Given the holder, the recorder releases it at the first pause, so exactly one
                // pause of 100 ms is expected. Given nullptr, the hold lasts through every retry.
                RecordedRetryPauses recorded(letGo ? &holder : nullptr);
                switch (c.operation) {
                case Operation::ReplaceFile:
                    result = writeFileDurably(target, temporary, "new", ReplaceMethod::ReplaceFileWhenPresent);
                    break;
                case Operation::Move:
                    result = writeFileDurably(target, temporary, "new", ReplaceMethod::MoveWriteThrough);
                    break;
                case Operation::Copy:
                    // A copy that cannot take the target's place reports MoveToTarget, the same
                    // step as the move.
                    result = copyFileDurably(dir / "source.json", target, temporary, true);
                    break;
                }
                // Copied while the recorder is still alive.
                pauses = recorded.pauses();
            }
            // Releasing here lets the test read the target and lets TempDir remove the folder.
            holder.release();
            if (letGo) {
                EXPECT_TRUE(result.ok()) << static_cast<int>(result.failedStep) << " " << result.error;
                EXPECT_EQ(pauses, std::vector<unsigned long>{100});
                EXPECT_EQ(readFile(target), "new");
            } else {
                EXPECT_EQ(result.failedStep, c.step);
                EXPECT_EQ(result.error, c.error);
                EXPECT_EQ(pauses, (std::vector<unsigned long>{100, 200, 300, 400}));
                EXPECT_EQ(readFile(target), "old");
            }
            EXPECT_FALSE(result.temporaryKept);
            EXPECT_FALSE(fs::exists(temporary));
        }
    }
}

TEST(CopyFileDurably, CopiesByteForByteReplacingOnlyWhenAsked) {
    // The explicit length 23 keeps the embedded NUL and "tail". The CRLF and the NUL check that
    // nothing is translated or cut short.
    const std::string original("{\"bindings\": {}}\r\n\0tail", 23);
    struct Case {
        const char* name;
        bool destinationExists;
        bool replaceExisting;
        bool copied;
    } cases[] = {
        {"new destination", false, false, true},
        {"replacing a destination", true, true, true},
        {"destination exists, not replacing", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir / "source.json", original);
        if (c.destinationExists) {
            writeFile(dir / "destination.json", "older");
        }
        const DurableFileResult result = copyFileDurably(dir / "source.json", dir / "destination.json",
                                                         dir / "destination.json.quorin_tmp", c.replaceExisting);
        EXPECT_EQ(result.ok(), c.copied);
        // Without replaceExisting, an existing destination stops the copy at MoveToTarget with
        // ERROR_ALREADY_EXISTS, and the destination keeps "older".
        if (!c.copied) {
            EXPECT_EQ(result.failedStep, DurableFileStep::MoveToTarget);
            EXPECT_EQ(result.error, static_cast<unsigned long>(ERROR_ALREADY_EXISTS));
        }
        EXPECT_EQ(readFile(dir / "destination.json"), c.copied ? original : "older");
        EXPECT_EQ(readFile(dir / "source.json"), original);
        // Success or failure, the temporary is gone.
        EXPECT_FALSE(fs::exists(dir / "destination.json.quorin_tmp"));
    }
}

TEST(CopyFileDurably, AFailedFlushLeavesTheDestinationAsItWasAndRemovesTheTemporary) {
    for (const bool destinationExists : {true, false}) {
        SCOPED_TRACE(destinationExists ? "restore over a file" : "first backup");
        TempDir dir;
        writeFile(dir / "source.json", "new");
        if (destinationExists) {
            writeFile(dir / "destination.json", "older");
        }
        const DurableFileResult result = copyFileDurably(dir / "source.json", dir / "destination.json",
                                                         dir / "destination.json.quorin_tmp", true, failingFlush);
        EXPECT_EQ(result.failedStep, DurableFileStep::FlushTemporary);
        EXPECT_EQ(result.error, kFlushError);
        EXPECT_EQ(contentOf(dir / "destination.json"),
                  destinationExists ? std::optional<std::string>("older") : std::nullopt);
        EXPECT_FALSE(fs::exists(dir / "destination.json.quorin_tmp"));
    }
}

// The flush needs write access, which a copy of a read-only file does not give by itself.
TEST(CopyFileDurably, AReadOnlySourceIsCopiedAndStaysReadOnly) {
    TempDir dir;
    writeFile(dir / "source.json", "original");
    ASSERT_TRUE(SetFileAttributesW((dir / "source.json").c_str(), FILE_ATTRIBUTE_READONLY));
    const DurableFileResult result =
        copyFileDurably(dir / "source.json", dir / "backup.json", dir / "backup.json.quorin_tmp", false);
    EXPECT_TRUE(result.ok()) << static_cast<int>(result.failedStep) << " " << result.error;
    EXPECT_EQ(readFile(dir / "backup.json"), "original");
    const DWORD attributes = GetFileAttributesW((dir / "backup.json").c_str());
    // The read-only attribute is carried to the copy.
    EXPECT_NE(attributes & FILE_ATTRIBUTE_READONLY, 0u);
    // Clears the read-only attribute so TempDir can delete both files.
    SetFileAttributesW((dir / "source.json").c_str(), FILE_ATTRIBUTE_NORMAL);
    SetFileAttributesW((dir / "backup.json").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(CopyFileDurably, AMissingSourceFailsAtTheCopy) {
    TempDir dir;
    writeFile(dir / "destination.json", "older");
    const DurableFileResult result = copyFileDurably(dir / "missing.json", dir / "destination.json",
                                                     dir / "destination.json.quorin_tmp", true);
    // A missing source stops at CopyToTemporary, before any temporary is left and before the
    // destination is touched.
    EXPECT_EQ(result.failedStep, DurableFileStep::CopyToTemporary);
    EXPECT_EQ(result.error, static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(readFile(dir / "destination.json"), "older");
    EXPECT_FALSE(fs::exists(dir / "destination.json.quorin_tmp"));
}
