/*
 * Checks the log line format "[HH:MM:SS.mmm] [LEVEL] message", with the time in the process's
 * local zone and the level named from a fixed table. It also covers the variadic front end (info,
 * error, warn, debug), which streams its arguments into one message. The multi-sink logger is
 * tested for its INFO threshold and for handing each message to every non-null sink in list order.
 * The global logger is tested through getLogger and setLogger, and LogCapture is expected to swap
 * it in and out. The standard error sink is checked by capturing both output streams.
 */
#include "logging/logger.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <optional>
#include <regex>
#include <set>
#include <thread>

using namespace quorin::common;
using quorin::test::LogCapture;

namespace {

// A sink that keeps what it is handed, and the order across sinks.
class RecordingSink final : public ILogSink {
public:
    // order is held by reference and shared by several sinks, so it must outlive every sink built
    // on it.
    RecordingSink(std::vector<std::string>& order, std::string name) : order(order), name(std::move(name)) {}
    void write(LogLevel level, std::string_view message) override {
        // Each line is stored as "LEVEL:message" so tests can compare both parts with one string.
        lines.push_back(std::string(levelName(level)) + ":" + std::string(message));
        order.push_back(name);
    }
    std::vector<std::string> lines;

private:
    std::vector<std::string>& order;
    std::string name;
};

// Sets the runtime's time zone through TZ, and puts the former one back.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string& zone) {
        // previous stays empty when TZ is unset. The destructor then sets "TZ=", which removes the
        // variable under the MSVC runtime.
        if (const char* current = std::getenv("TZ")) previous = current;
        set(zone);
    }
    ~ScopedTimeZone() { set(previous.value_or("")); }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    // _putenv changes the environment, and _tzset makes the C runtime read TZ again for its local
    // time conversions.
    static void set(const std::string& zone) {
        _putenv(("TZ=" + zone).c_str());
        _tzset();
    }
    std::optional<std::string> previous;
};

// Milliseconds since local midnight in a zone five and a half hours east of UTC.
long long zoneMillisecondsOfDay(std::chrono::system_clock::time_point at) {
    constexpr long long day = 24LL * 3600 * 1000;
    constexpr long long offset = (5LL * 3600 + 30 * 60) * 1000;
    const long long sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    // Adding day before the second modulo keeps the result in [0, day) even for a negative sum.
    // For example, -1000 ms gives day - 1000.
    return ((sinceEpoch + offset) % day + day) % day;
}

// Reads the fixed positions of "[HH:MM:SS.mmm]". "[12:34:56.789]" gives
// ((12*60+34)*60+56)*1000+789 = 45296789.
long long stampMillisecondsOfDay(const std::string& line) {
    const int hours = std::stoi(line.substr(1, 2));
    const int minutes = std::stoi(line.substr(4, 2));
    const int seconds = std::stoi(line.substr(7, 2));
    const int milliseconds = std::stoi(line.substr(10, 3));
    return ((hours * 60LL + minutes) * 60 + seconds) * 1000 + milliseconds;
}

}  // namespace

TEST(LogLine, HasTimeOfDayWithMillisecondsThenLevelThenMessage) {
    // The hour must be 00 to 23, minutes and seconds 00 to 59, and there are exactly three
    // millisecond digits.
    const std::regex shape(R"(\[([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]\.[0-9]{3}\] \[INFO\] hello)");
    EXPECT_TRUE(std::regex_match(formatLogLine(LogLevel::INFO, "hello"), shape));
}

// The zone is neither UTC nor a whole number of hours away, and the lines of one thread must keep
// following the clock across several seconds.
TEST(LogLine, TimeOfDayIsTheLocalTimeAndAdvancesWithinOneThread) {
    // In POSIX TZ syntax the offset counts west as positive, so -05:30 puts local time five and a
    // half hours east of UTC, the same offset zoneMillisecondsOfDay uses.
    ScopedTimeZone zone("QRN-05:30");
    // An ASSERT failing inside the lambda only returns from the lambda, and join still runs before
    // the zone is restored.
    std::thread([] {
        std::set<std::string> secondsSeen;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The loop stops after three distinct seconds or 30 seconds, whichever comes first. The 20
        // ms sleep keeps it from spinning.
        while (secondsSeen.size() < 3 && std::chrono::steady_clock::now() < deadline) {
            const auto before = zoneMillisecondsOfDay(std::chrono::system_clock::now());
            const std::string line = formatLogLine(LogLevel::INFO, "tick");
            const auto after = zoneMillisecondsOfDay(std::chrono::system_clock::now());
            const auto stamp = stampMillisecondsOfDay(line);
            // Around local midnight the day wraps between the readings.
            const bool inside = before <= after ? before <= stamp && stamp <= after : stamp >= before || stamp <= after;
            ASSERT_TRUE(inside) << line << " outside " << before << " to " << after << " ms of the local day";
            // Characters 1 to 8 are "HH:MM:SS".
            secondsSeen.insert(line.substr(1, 8));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(secondsSeen.size(), 3u);
    }).join();
}

TEST(LogLine, LevelNamesAreUnpaddedAndUnknownOutsideTheTable) {
    const struct {
        int value;
        const char* name;
    } table[] = {{0, "TRACE"}, {1, "DEBUG"}, {2, "INFO"}, {3, "WARN"}, {4, "ERROR"},
                 {5, "FATAL"}, {6, "UNKNOWN"}, {-1, "UNKNOWN"}, {1000, "UNKNOWN"}};
    for (const auto& row : table) {
        // The values -1, 6 and 1000 lie outside the enumerators, and they must come out as UNKNOWN
        // and not fail.
        const auto level = static_cast<LogLevel>(row.value);
        EXPECT_STREQ(levelName(level), row.name) << row.value;
        // Offset 15 skips "[" + 12 time characters + "] ".
        EXPECT_EQ(formatLogLine(level, "m").substr(15), std::string("[") + row.name + "] m") << row.value;
    }
}

TEST(LogLine, MessageIsKeptUnchangedLineBreaksIncluded) {
    const std::string line = formatLogLine(LogLevel::WARN, "first\nsecond\n");
    // Offset 14 keeps the space after the stamp. The message's own newlines are not escaped here.
    EXPECT_EQ(line.substr(14), " [WARN] first\nsecond\n");
}

TEST(FrontEnd, JoinsArgumentsWithoutSeparatorsAndKeepsManipulatorsInOneMessage) {
    LogCapture capture;
    info("a", 1, "b");
    // std::hex stays in effect for the rest of the same message, so the cast value is printed in
    // hex directly after "0x".
    error("CreateRenderTargetView failed: hr=0x", std::hex, static_cast<long>(-2005270527));
    // Floats are printed with the stream's default six significant digits, so 1234567.0f becomes
    // 1.23457e+06.
    info(255, " ", 1.5f, " ", 0.0001f, " ", 1234567.0f, " ", 42ul);
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"a1b", "CreateRenderTargetView failed: hr=0x887a0001",
                                                            "255 1.5 0.0001 1.23457e+06 42"}));
}

TEST(FrontEnd, DebugIsDroppedAtTheInfoThreshold) {
    std::vector<std::string> order;
    auto sink = std::make_shared<RecordingSink>(order, "s");
    // The threshold is INFO. Any value below it is dropped, including -3, while 9 passes and is
    // named UNKNOWN.
    auto logger = makeMultiSinkLogger({sink});
    logger->log(LogLevel::DEBUG, "hidden");
    logger->log(LogLevel::INFO, "shown");
    logger->log(static_cast<LogLevel>(9), "beyond");
    logger->log(static_cast<LogLevel>(-3), "below");
    EXPECT_EQ(sink->lines, (std::vector<std::string>{"INFO:shown", "UNKNOWN:beyond"}));
    EXPECT_EQ(logger->level(), LogLevel::INFO);
}

TEST(FanOut, HandsEveryMessageToEachSinkInListOrderSkippingNullEntries) {
    std::vector<std::string> order;
    auto first = std::make_shared<RecordingSink>(order, "first");
    auto second = std::make_shared<RecordingSink>(order, "second");
    // The null entry is skipped. order shows that each message reaches first and then second
    // before the next message starts.
    auto logger = makeMultiSinkLogger({first, nullptr, second});
    logger->log(LogLevel::INFO, "one");
    logger->log(LogLevel::ERROR, "two");
    EXPECT_EQ(first->lines, (std::vector<std::string>{"INFO:one", "ERROR:two"}));
    EXPECT_EQ(second->lines, first->lines);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "first", "second"}));

    // A logger with no sinks must accept a message without failing.
    auto empty = makeMultiSinkLogger({});
    empty->log(LogLevel::ERROR, "nowhere");
}

TEST(GlobalLogger, NullLoggerIsIgnoredAndCaptureRestoresThePrevious) {
    const auto before = getLogger();
    ASSERT_NE(before, nullptr);
    // setLogger(nullptr) leaves the current logger in place and does not clear it.
    setLogger(nullptr);
    EXPECT_EQ(getLogger(), before);
    {
        // LogCapture installs its own logger for its lifetime and puts the previous one back when
        // it is destroyed.
        LogCapture capture;
        EXPECT_NE(getLogger(), before);
    }
    EXPECT_EQ(getLogger(), before);
}

TEST(GlobalLogger, StartsAsAStandardErrorLoggerAtTheInfoThreshold) {
    // This expects the global logger to still be the initial one, so earlier tests must have
    // restored whatever they installed.
    const auto initial = getLogger();
    ASSERT_NE(initial, nullptr);
    EXPECT_EQ(initial->level(), LogLevel::INFO);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    debug("hidden");
    warn("shown ", 3);
    // Level 7 is above the threshold, so it is written with the UNKNOWN name.
    initial->log(static_cast<LogLevel>(7), "beyond");
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
    EXPECT_TRUE(std::regex_match(err, std::regex(R"(\[[0-9:.]{12}\] \[WARN\] shown 3\n)"
                                                 R"(\[[0-9:.]{12}\] \[UNKNOWN\] beyond\n)")))
        << err;
}

TEST(StandardErrorSink, WritesOneLineToStandardErrorAndNothingToStandardOutput) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The sink made by makeStdoutLogSink is expected to write to standard error, with nothing on
    // standard output.
    makeStdoutLogSink()->write(LogLevel::INFO, "to stderr");
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
    EXPECT_TRUE(std::regex_match(err, std::regex(R"(\[[0-9:.]{12}\] \[INFO\] to stderr\n)"))) << err;
}
