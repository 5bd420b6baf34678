/*
 * Captures what is logged during a test. The constructor installs a Recorder as the process-wide
 * logger, and the destructor puts back the logger it found, so nested captures restore correctly
 * only when they end in reverse order. The Recorder keeps each message at or above its threshold
 * under its mutex. lines, messages and contains all read a copy taken under that lock.
 */
#include "tests/support/log_capture.h"

namespace quorin::test {

class LogCapture::Recorder final : public common::ILogger {
public:
    void log(common::LogLevel level, std::string_view message) override {
        if (level < threshold) return;
        std::lock_guard lock(mutex);
        recorded.push_back({level, std::string(message)});
    }
    void setLevel(common::LogLevel level) override { threshold = level; }
    common::LogLevel level() const override { return threshold; }

    mutable std::mutex mutex;
    std::vector<LoggedLine> recorded;
    common::LogLevel threshold = common::LogLevel::INFO;
};

LogCapture::LogCapture(common::LogLevel threshold)
    : recorder(std::make_shared<Recorder>()), previous(common::getLogger()) {
    // Set before the Recorder is installed, so no message is ever judged against the default INFO.
    recorder->threshold = threshold;
    common::setLogger(recorder);
}

LogCapture::~LogCapture() { common::setLogger(previous); }

std::vector<LoggedLine> LogCapture::lines() const {
    std::lock_guard lock(recorder->mutex);
    return recorder->recorded;
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> result;
    for (const auto& line : lines()) result.push_back(line.message);
    return result;
}

bool LogCapture::contains(common::LogLevel level, const std::string& text) const {
    for (const auto& line : lines()) {
        if (line.level == level && line.message.find(text) != std::string::npos) return true;
    }
    return false;
}

void LogCapture::clear() {
    std::lock_guard lock(recorder->mutex);
    recorder->recorded.clear();
}

}  // namespace quorin::test
