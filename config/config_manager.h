// The configuration manager: owns the one Config, knows the configuration folder, reads and writes
// config.json.
#pragma once

#include <filesystem>
#include <memory>

#include "config/config.h"

namespace quorin::core {

// Holds no lock: callers serialise their calls and do not keep the reference from config() across
// another thread's call.
class IConfigManager {
public:
    virtual ~IConfigManager() = default;
    // Reads and validates the file into the record; true on every path.
    virtual bool loadFrom(const std::filesystem::path& path) = 0;
    // True when the file now holds the record.
    virtual bool saveTo(const std::filesystem::path& path) = 0;
    virtual bool load() = 0;
    virtual bool save() = 0;
    virtual Config& config() = 0;
    virtual const Config& config() const = 0;
    virtual void resetToDefaults() = 0;
    virtual std::filesystem::path configDirectory() const = 0;
    virtual std::filesystem::path configFilePath() const = 0;
    virtual std::filesystem::path trainingDataPath() const = 0;
};

class ConfigManagerImpl : public IConfigManager {
public:
    ConfigManagerImpl();

    bool loadFrom(const std::filesystem::path& path) override;
    bool saveTo(const std::filesystem::path& path) override;
    bool load() override;
    bool save() override;
    Config& config() override;
    const Config& config() const override;
    void resetToDefaults() override;
    std::filesystem::path configDirectory() const override;
    std::filesystem::path configFilePath() const override;
    std::filesystem::path trainingDataPath() const override;

private:
    Config configRecord;
    std::filesystem::path configDir;
};

std::unique_ptr<IConfigManager> createConfigManager();

// The "Quorin" folder of the user's roaming application data, or ".quorin" under the current
// directory when the shell cannot name that folder. Not created here.
std::filesystem::path getConfigDirectory();

}  // namespace quorin::core
