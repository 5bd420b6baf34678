// Records what the components log while a test runs: installs a recording logger as the
// process-wide logger and puts the previous one back when it goes away.
#pragma once

#include "logging/logger.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorin::test {

struct LoggedLine {
    common::LogLevel level;
    std::string message;
};

class LogCapture {
public:
    // Records messages at or above `threshold` (INFO, like the client's own logger, by default).
    explicit LogCapture(common::LogLevel threshold = common::LogLevel::INFO);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LoggedLine> lines() const;
    // Messages only, in order.
    std::vector<std::string> messages() const;
    // True when some message at this level contains the text.
    bool contains(common::LogLevel level, const std::string& text) const;
    void clear();

private:
    class Recorder;
    std::shared_ptr<Recorder> recorder;
    std::shared_ptr<common::ILogger> previous;
};

}  // namespace quorin::test
