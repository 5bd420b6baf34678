/*
 * Turns the record back into JSON and puts it on disk. configToJson assembles one object from the
 * four section writers plus the version and the tray flag. saveTo dumps that object strictly and
 * hands the bytes to writeFileAtomically. That function makes the path absolute, creates the
 * folder, and leaves the temporary write, flush and replace to platform::writeFileDurably. The
 * step that helper reports as failed picks the one error line that is logged.
 */
#include "config/config_writer.h"

#include <chrono>
#include <cstdint>
#include <system_error>

#include "config/config_manager.h"
#include "logging/logger.h"
#include "logging/path_text.h"
#include "platform/windows/durable_file.h"
#include "platform/windows/text_conversion.h"

namespace quorin::core {

using json = nlohmann::json;

namespace {

using platform::wideToUtf8;

// An empty string is written as null. The reader's getStringOr treats null as a wrong type and
// keeps the field it already had.
json stringOrNull(const std::string& text) {
    return text.empty() ? json(nullptr) : json(text);
}

}  // namespace

json audioToJson(const AudioConfig& audio) {
    json section;
    // Written even when empty, as "", unlike deviceId.
    section["deviceNamePattern"] = wideToUtf8(audio.deviceNamePattern);
    section["deviceId"] = audio.deviceId.empty() ? json(nullptr) : json(wideToUtf8(audio.deviceId));
    section["bufferSizeMs"] = audio.bufferSizeMs;
    return section;
}

json detectionToJson(const DetectionConfig& detection) {
    json section;
    // Stored as a double, so 0.7f is printed with the digits of its nearest float value rather
    // than as 0.7.
    section["sensitivity"] = static_cast<double>(detection.sensitivity);
    section["minDurationMs"] = detection.minDurationMs;
    section["cooldownMs"] = detection.cooldownMs;
    section["fftSize"] = detection.fftSize;
    return section;
}

json steamvrToJson(const SteamVRConfig& steamvr) {
    json section;
    section["dashboardClickEnabled"] = steamvr.dashboardClickEnabled;
    section["customActionBinding"] = stringOrNull(steamvr.customActionBinding);
    return section;
}

json trainingToJson(const TrainingConfig& training) {
    json section;
    section["dataFile"] = training.dataFile;
    if (training.lastTrainedTimestamp) {
        // Whole seconds: any fraction of a second is dropped, and timePointFromSeconds reads the
        // number back.
        section["lastTrainedTimestamp"] =
            static_cast<std::int64_t>(std::chrono::system_clock::to_time_t(*training.lastTrainedTimestamp));
    } else {
        // Written as null rather than left out; the reader clears the timestamp in either case.
        section["lastTrainedTimestamp"] = nullptr;
    }
    return section;
}

json configToJson(const Config& config) {
    // nlohmann::json keeps object keys in sorted order, so the file lists them alphabetically, not
    // in the order they are set here.
    json document;
    document["version"] = config.version;
    document["audio"] = audioToJson(config.audio);
    document["detection"] = detectionToJson(config.detection);
    document["steamvr"] = steamvrToJson(config.steamvr);
    document["training"] = trainingToJson(config.training);
    document["shownTrayNotification"] = config.shownTrayNotification;
    return document;
}

bool writeFileAtomically(const std::filesystem::path& target, const std::string& bytes,
                         platform::ReplaceFileFn replace) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Wine's ReplaceFileW fails on relative paths (error 267), so both names are made absolute.
    fs::path absoluteTarget = fs::absolute(target, ec);
    // Where the path cannot be made absolute, the target is used as given.
    if (ec) {
        absoluteTarget = target;
    }
    const fs::path folder = absoluteTarget.parent_path();
    // Succeeds without an error when the folder already exists.
    fs::create_directories(folder, ec);
    if (ec) {
        common::error("Could not create config directory: ", ec.message());
        return false;
    }
    // Placed in the target's own folder, for example config.json.tmp, so the temporary and the
    // target share a volume.
    const fs::path tmp = folder / (absoluteTarget.filename().wstring() + L".tmp");

    const platform::DurableFileResult written = platform::writeFileDurably(
        absoluteTarget, tmp, bytes, platform::ReplaceMethod::ReplaceFileWhenPresent, platform::flushFileToDisk, replace);
    const auto code = static_cast<long>(written.error);
    switch (written.failedStep) {
    case platform::DurableFileStep::None:
        return true;
    case platform::DurableFileStep::OpenTemporary:
        common::error("Could not open temp config file: ", common::pathToUtf8(tmp));
        return false;
    case platform::DurableFileStep::ReplaceTarget:
        // The replace failed and the fallback move failed too; the new bytes survive only in the
        // temporary file, so the log names it.
        if (written.temporaryKept) {
            common::error("ReplaceFileW failed (GetLastError=", code, "); the new config is kept in ",
                          common::pathToUtf8(tmp), ", which MoveFileExW could not move into place (GetLastError=",
                          static_cast<long>(written.keptMoveError), ")");
        } else {
            common::error("ReplaceFileW failed (GetLastError=", code, ")");
        }
        return false;
    case platform::DurableFileStep::MoveToTarget:
        common::error("MoveFileExW failed on first save (GetLastError=", code, ")");
        return false;
    // These steps fall through to the shared message after the switch.
    case platform::DurableFileStep::WriteTemporary:
    case platform::DurableFileStep::FlushTemporary:
    case platform::DurableFileStep::CopyToTemporary:
        break;
    }
    // A short write or a failed flush: replacing with it would truncate config.json.
    common::error("Write to temp config file failed");
    return false;
}

bool ConfigManagerImpl::saveTo(const std::filesystem::path& path) {
    std::string body;
    // The strict dump throws on text that is not UTF-8; uncaught, it would end the caller, not fail the save.
    try {
        body = configToJson(configRecord).dump(4, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception& failure) {
        common::error("Config not saved, it holds text that is not UTF-8: ", failure.what());
        return false;
    }
    const bool ok = writeFileAtomically(path, body);
    if (ok) {
        // Failures were already logged inside writeFileAtomically, so only success is logged here.
        common::info("Saved config to: ", common::pathToUtf8(path));
    }
    return ok;
}

}  // namespace quorin::core
