// Stand-ins for what the durable file write cannot be made to meet on demand: a replace that fails
// half-way, and the pause between two tries of a rename that another program's handle refused.
#pragma once

#include <filesystem>
#include <vector>

namespace quorin::test {

// Replace seams (platform::ReplaceFileFn). Each fails as Windows documents it may, leaving the files
// as that error says.
// ERROR_UNABLE_TO_REMOVE_REPLACED: both files keep their names.
bool replaceRefusedLeavingBoth(const std::filesystem::path& target, const std::filesystem::path& replacement);
// ERROR_UNABLE_TO_MOVE_REPLACEMENT: the target is gone, the replacement keeps its name.
bool replaceRemovingTheTargetOnly(const std::filesystem::path& target, const std::filesystem::path& replacement);
// ERROR_UNABLE_TO_MOVE_REPLACEMENT_2: the target is moved aside to movedAsideName(target).
bool replaceMovingTheTargetAsideOnly(const std::filesystem::path& target, const std::filesystem::path& replacement);
// ERROR_UNABLE_TO_MOVE_REPLACEMENT, and a folder holding a file now stands at the target's name, so
// that moving the replacement there fails too.
bool replaceRemovingTheTargetThenBlockingIt(const std::filesystem::path& target,
                                            const std::filesystem::path& replacement);
std::filesystem::path movedAsideName(const std::filesystem::path& target);

class HeldByAnotherProcess;

// While it lives, every pause is recorded instead of slept and, at the first, the holder (when one
// is given) lets go: the next try then meets a free file however slow the machine is. Without a
// holder, a hold kept until the call returns is refused at every try. One at a time.
class RecordedRetryPauses {
public:
    explicit RecordedRetryPauses(HeldByAnotherProcess* releasedAtFirstPause = nullptr);
    ~RecordedRetryPauses();
    RecordedRetryPauses(const RecordedRetryPauses&) = delete;
    RecordedRetryPauses& operator=(const RecordedRetryPauses&) = delete;

    // The pauses asked for so far, in milliseconds.
    std::vector<unsigned long> pauses() const;
};

}  // namespace quorin::test
