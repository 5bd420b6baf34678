// Moving a corrupt config.json aside into a time-stamped backup, keeping the newest five.
#pragma once

#include <filesystem>
#include <string>

namespace quorin::core {

// The current local time as "%Y%m%d-%H%M%S".
std::string makeBackupTimestamp();

// Renames the file to "config.json.corrupted." plus the time stamp in its own folder and prunes the
// backups there to the newest five by name, always keeping the one just made. Reports only through
// the log.
void backupCorruptConfig(const std::filesystem::path& corruptFile);

// Descending path order: newest backup first.
bool newerBackupFirst(const std::filesystem::path& first, const std::filesystem::path& second);

}  // namespace quorin::core
