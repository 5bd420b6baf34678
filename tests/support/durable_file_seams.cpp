/*
 * Gives tests ReplaceFile substitutes that each leave the files in one fixed half-done state and
 * then fail with a chosen Windows error, plus a scoped object that swaps the retry pause for one
 * that records instead of sleeping. The pause is a plain function pointer, so its state lives in
 * file-level variables guarded by pauseMutex. Constructing RecordedRetryPauses clears the record,
 * stores the holder and installs recordPause; destroying it puts the earlier pause back and drops
 * the holder.
 */
#include "tests/support/durable_file_seams.h"

#include "platform/windows/durable_file.h"
#include "tests/support/file_holder.h"
#include "tests/support/temp_dir.h"

#include <mutex>
#include <system_error>

#include <windows.h>

namespace quorin::test {

namespace {

// The pause is a plain function, so what it needs lives here.
std::mutex pauseMutex;
// Cleared by each RecordedRetryPauses constructor; every pause call appends its argument.
std::vector<unsigned long> recordedPauses;
// Released at the first pause only, because recordPause nulls it after calling release.
HeldByAnotherProcess* holderToRelease = nullptr;
// Whatever setRetryPause returned on install, restored by the destructor.
platform::RetryPauseFn previousPause = nullptr;

// Returns at once instead of sleeping, so a retry loop runs at full speed; the holder's release
// makes the next try find the file free.
void recordPause(unsigned long milliseconds) {
    std::lock_guard<std::mutex> lock(pauseMutex);
    recordedPauses.push_back(milliseconds);
    if (holderToRelease != nullptr) {
        holderToRelease->release();
        holderToRelease = nullptr;
    }
}

// Sets the calling thread's last error before returning false, so a caller that checks
// GetLastError after a failed replace sees this code.
bool failWith(DWORD error) {
    SetLastError(error);
    return false;
}

}  // namespace

bool replaceRefusedLeavingBoth(const std::filesystem::path& /*target*/,
                               const std::filesystem::path& /*replacement*/) {
    return failWith(ERROR_UNABLE_TO_REMOVE_REPLACED);
}

bool replaceRemovingTheTargetOnly(const std::filesystem::path& target, const std::filesystem::path& /*replacement*/) {
    std::error_code ec;
    // The error_code overload keeps a missing target from throwing.
    std::filesystem::remove(target, ec);
    return failWith(ERROR_UNABLE_TO_MOVE_REPLACEMENT);
}

bool replaceMovingTheTargetAsideOnly(const std::filesystem::path& target,
                                     const std::filesystem::path& /*replacement*/) {
    std::error_code ec;
    std::filesystem::rename(target, movedAsideName(target), ec);
    return failWith(ERROR_UNABLE_TO_MOVE_REPLACEMENT_2);
}

bool replaceRemovingTheTargetThenBlockingIt(const std::filesystem::path& target,
                                            const std::filesystem::path& /*replacement*/) {
    std::error_code ec;
    std::filesystem::remove(target, ec);
    // The folder gets a file inside it, so it is not empty and cannot simply be replaced.
    std::filesystem::create_directories(target, ec);
    writeFile(target / "inside", "x");
    return failWith(ERROR_UNABLE_TO_MOVE_REPLACEMENT);
}

// Appends to the whole name rather than swapping the extension, so "data.json" becomes
// "data.json.aside".
std::filesystem::path movedAsideName(const std::filesystem::path& target) {
    std::filesystem::path aside = target;
    aside += ".aside";
    return aside;
}

RecordedRetryPauses::RecordedRetryPauses(HeldByAnotherProcess* releasedAtFirstPause) {
    std::lock_guard<std::mutex> lock(pauseMutex);
    recordedPauses.clear();
    holderToRelease = releasedAtFirstPause;
    previousPause = platform::setRetryPause(recordPause);
}

RecordedRetryPauses::~RecordedRetryPauses() {
    std::lock_guard<std::mutex> lock(pauseMutex);
    platform::setRetryPause(previousPause);
    holderToRelease = nullptr;
}

std::vector<unsigned long> RecordedRetryPauses::pauses() const {
    std::lock_guard<std::mutex> lock(pauseMutex);
    return recordedPauses;
}

}  // namespace quorin::test
