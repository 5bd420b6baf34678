#include "config/config_backup.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <system_error>
#include <vector>

#include "logging/logger.h"
#include "logging/path_text.h"

namespace quorin::core {

namespace {

constexpr char backupPrefix[] = "config.json.corrupted.";
constexpr wchar_t backupPrefixWide[] = L"config.json.corrupted.";
constexpr std::size_t backupsKept = 5;

bool isBackupName(const std::filesystem::path& path) {
    // Compared as UTF-16: a foreign file name with no narrow form would make string() throw.
    return path.filename().wstring().rfind(backupPrefixWide, 0) == 0;
}

}  // namespace

std::string makeBackupTimestamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_s(&local, &now);
    std::ostringstream text;
    text << std::put_time(&local, "%Y%m%d-%H%M%S");
    return text.str();
}

void backupCorruptConfig(const std::filesystem::path& corruptFile) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::exists(corruptFile, ec) || ec) {
        return;
    }
    const fs::path folder = corruptFile.parent_path();
    const fs::path backup = folder / (backupPrefix + makeBackupTimestamp());
    fs::rename(corruptFile, backup, ec);
    if (ec) {
        common::error("Could not rename corrupt config to ", common::pathToUtf8(backup), ": ", ec.message());
        return;
    }
    common::warn("Backed up corrupt config to: ", common::pathToUtf8(backup));

    std::vector<fs::path> backups;
    // A bare file name lives in the current directory, which an empty path would not list.
    const fs::path listed = folder.empty() ? fs::path(".") : folder;
    for (fs::directory_iterator entry(listed, ec), end; !ec && entry != end; entry.increment(ec)) {
        if (isBackupName(entry->path())) {
            backups.push_back(entry->path());
        }
    }
    std::sort(backups.begin(), backups.end(), newerBackupFirst);
    for (std::size_t index = backupsKept; index < backups.size(); ++index) {
        // Names that sort after today's (a clock once set ahead, files copied in) would otherwise
        // push the backup just made out of the five, and the user's only copy would go.
        if (backups[index].filename() == backup.filename()) {
            continue;
        }
        fs::remove(backups[index], ec);
        if (ec) {
            common::warn("Could not prune old backup ", common::pathToUtf8(backups[index]), ": ", ec.message());
        }
    }
}

bool newerBackupFirst(const std::filesystem::path& first, const std::filesystem::path& second) {
    return first.compare(second) > 0;
}

}  // namespace quorin::core
