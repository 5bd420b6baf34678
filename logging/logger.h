// Leveled logging: the logger and sink interfaces, the process-wide logger and the variadic front end
// (debug, info, warn, error) through which every component writes its diagnostics.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// wingdi.h defines ERROR as a macro, which would turn LogLevel::ERROR into LogLevel::0. The macro is
// set aside for this header only, so code that uses the Windows ERROR keeps it; a source that names
// LogLevel::ERROR after including windows.h undefines it itself.
#pragma push_macro("ERROR")
#undef ERROR

namespace quorin::common {

enum class LogLevel : std::int32_t {
    TRACE = 0,
    DEBUG = 1,
    INFO = 2,
    WARN = 3,
    ERROR = 4,
    FATAL = 5,
};

// A logger that writes the messages at or above its threshold.
class ILogger {
public:
    virtual ~ILogger() = default;
    virtual void log(LogLevel level, std::string_view message) = 0;
    virtual void setLevel(LogLevel level) = 0;
    virtual LogLevel level() const = 0;
};

// One output of a fan-out logger: writes every message it is handed as one line.
class ILogSink {
public:
    virtual ~ILogSink() = default;
    virtual void write(LogLevel level, std::string_view message) = 0;
};

// Replaces the process-wide logger; a null logger leaves the current one in place. Call it only
// while no other thread can log.
void setLogger(std::shared_ptr<ILogger> logger);
std::shared_ptr<ILogger> getLogger();
// Hands the message to the process-wide logger, or drops it when there is none (before static
// initialisation has made one, and after exit-time destruction has released it).
void logMessage(LogLevel level, std::string_view message);
const char* levelName(LogLevel level);

// "[HH:MM:SS.mmm] [LEVEL] message", taken at the moment of the call, without a line end.
std::string formatLogLine(LogLevel level, std::string_view message);

std::shared_ptr<ILogSink> makeStdoutLogSink();
std::shared_ptr<ILogger> makeMultiSinkLogger(std::vector<std::shared_ptr<ILogSink>> sinks);
std::shared_ptr<ILogSink> makeFileLogSink(std::filesystem::path path);

template <typename... Args>
void log(LogLevel level, Args&&... args) {
    std::ostringstream oss;
    (oss << ... << std::forward<Args>(args));
    const std::string text = oss.str();
    logMessage(level, text);
}

template <typename... Args>
void debug(Args&&... args) {
    log(LogLevel::DEBUG, std::forward<Args>(args)...);
}

template <typename... Args>
void info(Args&&... args) {
    log(LogLevel::INFO, std::forward<Args>(args)...);
}

template <typename... Args>
void warn(Args&&... args) {
    log(LogLevel::WARN, std::forward<Args>(args)...);
}

template <typename... Args>
void error(Args&&... args) {
    log(LogLevel::ERROR, std::forward<Args>(args)...);
}

}  // namespace quorin::common

#pragma pop_macro("ERROR")
