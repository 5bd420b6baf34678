// The process-wide logger, the log line format, and the standard-error and fan-out loggers.
#include "logging/logger.h"
#include "logging/static_mutex.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <mutex>

namespace quorin::common {

namespace {

constinit StaticMutex consoleLoggerMutex;
constinit StaticMutex stdoutSinkMutex;

class ConsoleLogger final : public ILogger {
public:
    void log(LogLevel level, std::string_view message) override {
        if (level < minLevel) return;
        std::lock_guard lock(consoleLoggerMutex);
        std::cerr << formatLogLine(level, message) << std::endl;
    }
    void setLevel(LogLevel level) override { minLevel = level; }
    LogLevel level() const override { return minLevel; }

private:
    LogLevel minLevel = LogLevel::INFO;
};

class StdoutLogSink final : public ILogSink {
public:
    void write(LogLevel level, std::string_view message) override {
        std::lock_guard lock(stdoutSinkMutex);
        std::cerr << formatLogLine(level, message) << std::endl;
    }
};

class MultiSinkLogger final : public ILogger {
public:
    explicit MultiSinkLogger(std::vector<std::shared_ptr<ILogSink>> sinks) : sinks(std::move(sinks)) {}

    void log(LogLevel level, std::string_view message) override {
        if (level < minLevel) return;
        std::lock_guard lock(mutex);
        for (const auto& sink : sinks) {
            if (sink) sink->write(level, message);
        }
    }
    void setLevel(LogLevel level) override { minLevel = level; }
    LogLevel level() const override { return minLevel; }

private:
    std::vector<std::shared_ptr<ILogSink>> sinks;
    LogLevel minLevel = LogLevel::INFO;
    std::mutex mutex;
};

// The process-wide logger. The logger object is owned by `globalLogger`; `activeLogger` is the
// pointer that logMessage calls through. It is constant-initialised and trivially destructible, so
// it stays valid for the whole life of the process: before the holder below is built, and after
// exit-time destruction has released the logger (other globals, the application object among them,
// are destroyed later and may still try to log), it is null and messages are dropped.
constinit std::atomic<ILogger*> activeLogger{nullptr};

struct GlobalLoggerHolder {
    std::shared_ptr<ILogger> globalLogger;

    GlobalLoggerHolder() : globalLogger(std::make_shared<ConsoleLogger>()) {
        activeLogger.store(globalLogger.get(), std::memory_order_release);
    }
    ~GlobalLoggerHolder() {
        activeLogger.store(nullptr, std::memory_order_release);
        globalLogger.reset();
    }
};

// C++ fixes no order of static initialisation across files, so the holder may be built before or
// after the other globals; `activeLogger` makes either order safe for them.
GlobalLoggerHolder holder;

}  // namespace

void setLogger(std::shared_ptr<ILogger> logger) {
    if (!logger) return;
    activeLogger.store(logger.get(), std::memory_order_release);
    holder.globalLogger = std::move(logger);
}

std::shared_ptr<ILogger> getLogger() {
    if (!activeLogger.load(std::memory_order_acquire)) return nullptr;
    return holder.globalLogger;
}

void logMessage(LogLevel level, std::string_view message) {
    if (ILogger* logger = activeLogger.load(std::memory_order_acquire)) logger->log(level, message);
}

const char* levelName(LogLevel level) {
    // Indexed by value rather than switched on the names: this unit sees windows.h (through its
    // mutex), whose ERROR macro would swallow LogLevel::ERROR.
    constexpr const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
    const auto value = static_cast<std::int32_t>(level);
    return value >= 0 && value < static_cast<std::int32_t>(std::size(names)) ? names[value] : "UNKNOWN";
}

std::string formatLogLine(LogLevel level, std::string_view message) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t time = std::chrono::system_clock::to_time_t(now);
    // The local-time conversion is the dearest step of a line (it consults the time zone each call);
    // lines within one second share its result.
    thread_local std::time_t convertedTime = -1;
    thread_local std::tm convertedLocal{};
    if (time != convertedTime) {
        localtime_s(&convertedLocal, &time);
        convertedTime = time;
    }
    const std::tm& tm_buf = convertedLocal;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;

    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%02d:%02d:%02d.%03d] [", tm_buf.tm_hour, tm_buf.tm_min, tm_buf.tm_sec,
                  static_cast<int>(ms));
    std::string line = stamp;
    line += levelName(level);
    line += "] ";
    line += message;
    return line;
}

std::shared_ptr<ILogSink> makeStdoutLogSink() { return std::make_shared<StdoutLogSink>(); }

std::shared_ptr<ILogger> makeMultiSinkLogger(std::vector<std::shared_ptr<ILogSink>> sinks) {
    return std::make_shared<MultiSinkLogger>(std::move(sinks));
}

}  // namespace quorin::common
