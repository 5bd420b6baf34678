// Replacing a file so that a power cut leaves either its old content or the whole new one: the new
// bytes reach the disk before the rename that puts them in place does. Without the flush, NTFS may
// keep the rename and lose the data, leaving the target empty or zero-filled.
#pragma once

#include <filesystem>
#include <string_view>

namespace quorin::platform {

// How the flushed temporary takes the target's place.
enum class ReplaceMethod {
    // ReplaceFileW when the target exists, else MoveFileExW with MOVEFILE_REPLACE_EXISTING and
    // MOVEFILE_WRITE_THROUGH.
    ReplaceFileWhenPresent,
    // MoveFileExW with MOVEFILE_REPLACE_EXISTING and MOVEFILE_WRITE_THROUGH, whether or not the
    // target exists.
    MoveWriteThrough,
};

// The step that failed; each caller words its own message for it.
enum class DurableFileStep {
    None,
    CopyToTemporary,
    OpenTemporary,
    WriteTemporary,
    FlushTemporary,
    ReplaceTarget,
    MoveToTarget,
};

struct DurableFileResult {
    DurableFileStep failedStep = DurableFileStep::None;
    // GetLastError of the failed step; 0 on success.
    unsigned long error = 0;

    bool ok() const { return failedStep == DurableFileStep::None; }
};

// Writes a file's buffered data to the disk; false, with the reason in GetLastError, when it
// cannot. The parameter of that type exists so tests can make a flush fail, which a real disk
// seldom does on demand.
using FlushFileFn = bool (*)(void* fileHandle);

// FlushFileBuffers.
bool flushFileToDisk(void* fileHandle);

// Writes the bytes to the temporary (created or truncated), flushes and closes it, then puts it in
// the target's place. On any failure the target is as it was (unless the system's own replace call
// failed half-way) and the temporary is removed, unless it was the temporary that could not be
// opened. Logs nothing.
DurableFileResult writeFileDurably(const std::filesystem::path& target, const std::filesystem::path& temporary,
                                   std::string_view bytes, ReplaceMethod method,
                                   FlushFileFn flush = flushFileToDisk);

// Copies the source to the temporary, flushes it, then moves it to the destination with
// MOVEFILE_WRITE_THROUGH, over an existing destination only when replaceExisting is set. On any
// failure the destination is as it was and the temporary is removed.
DurableFileResult copyFileDurably(const std::filesystem::path& source, const std::filesystem::path& destination,
                                  const std::filesystem::path& temporary, bool replaceExisting,
                                  FlushFileFn flush = flushFileToDisk);

}  // namespace quorin::platform
