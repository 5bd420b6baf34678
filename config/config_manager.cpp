/*
 * Keeps the one configuration record and the folder it belongs to, fixed once at construction from
 * getConfigDirectory. load and save only name config.json in that folder and hand it to loadFrom
 * and saveTo, whose bodies live with the reader and writer. config() hands out the record itself,
 * for callers to read or change in place.
 */
#include "config/config_manager.h"

#include <system_error>
#include <utility>

#include "logging/logger.h"

#include <shlobj.h>
#include <windows.h>

namespace quorin::core {

ConfigManagerImpl::ConfigManagerImpl() : configDir(getConfigDirectory()) {
    // A qualified call, so this class's version runs. The record is already default-built here;
    // this only reassigns it and logs the debug line.
    ConfigManagerImpl::resetToDefaults();
}

bool ConfigManagerImpl::load() {
    return loadFrom(configFilePath());
}

bool ConfigManagerImpl::save() {
    return saveTo(configFilePath());
}

Config& ConfigManagerImpl::config() {
    return configRecord;
}

const Config& ConfigManagerImpl::config() const {
    return configRecord;
}

void ConfigManagerImpl::resetToDefaults() {
    configRecord = Config{};
    common::debug("Configuration reset to defaults");
}

std::filesystem::path ConfigManagerImpl::configDirectory() const {
    return configDir;
}

std::filesystem::path ConfigManagerImpl::configFilePath() const {
    return configDir / "config.json";
}

std::filesystem::path ConfigManagerImpl::trainingDataPath() const {
    // Under the path append rules, an absolute dataFile replaces the folder entirely.
    return configDir / std::filesystem::path(configRecord.training.dataFile);
}

std::unique_ptr<IConfigManager> createConfigManager() {
    return std::make_unique<ConfigManagerImpl>();
}

std::filesystem::path getConfigDirectory() {
    wchar_t folder[MAX_PATH] = {};
    if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder))) {
        return std::filesystem::path(folder) / "Quorin";
    }
    std::error_code ec;
    // current_path() can only fail when the process has lost its working folder; a relative
    // ".quorin" then still names the same place.
    return std::filesystem::current_path(ec) / ".quorin";
}

}  // namespace quorin::core
