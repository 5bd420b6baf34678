#include "logging/logger.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <regex>

using namespace quorin::common;
using quorin::test::LogCapture;

namespace {

// A sink that keeps what it is handed, and the order across sinks.
class RecordingSink final : public ILogSink {
public:
    RecordingSink(std::vector<std::string>& order, std::string name) : order(order), name(std::move(name)) {}
    void write(LogLevel level, std::string_view message) override {
        lines.push_back(std::string(levelName(level)) + ":" + std::string(message));
        order.push_back(name);
    }
    std::vector<std::string> lines;

private:
    std::vector<std::string>& order;
    std::string name;
};

}  // namespace

TEST(LogLine, HasTimeOfDayWithMillisecondsThenLevelThenMessage) {
    const std::regex shape(R"(\[([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]\.[0-9]{3}\] \[INFO\] hello)");
    EXPECT_TRUE(std::regex_match(formatLogLine(LogLevel::INFO, "hello"), shape));
}

TEST(LogLine, LevelNamesAreUnpaddedAndUnknownOutsideTheTable) {
    const struct {
        int value;
        const char* name;
    } table[] = {{0, "TRACE"}, {1, "DEBUG"}, {2, "INFO"}, {3, "WARN"}, {4, "ERROR"},
                 {5, "FATAL"}, {6, "UNKNOWN"}, {-1, "UNKNOWN"}, {1000, "UNKNOWN"}};
    for (const auto& row : table) {
        const auto level = static_cast<LogLevel>(row.value);
        EXPECT_STREQ(levelName(level), row.name) << row.value;
        EXPECT_EQ(formatLogLine(level, "m").substr(15), std::string("[") + row.name + "] m") << row.value;
    }
}

TEST(LogLine, MessageIsKeptUnchangedLineBreaksIncluded) {
    const std::string line = formatLogLine(LogLevel::WARN, "first\nsecond\n");
    EXPECT_EQ(line.substr(14), " [WARN] first\nsecond\n");
}

TEST(FrontEnd, JoinsArgumentsWithoutSeparatorsAndKeepsManipulatorsInOneMessage) {
    LogCapture capture;
    info("a", 1, "b");
    error("CreateRenderTargetView failed: hr=0x", std::hex, static_cast<long>(-2005270527));
    info(255, " ", 1.5f, " ", 0.0001f, " ", 1234567.0f, " ", 42ul);
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"a1b", "CreateRenderTargetView failed: hr=0x887a0001",
                                                            "255 1.5 0.0001 1.23457e+06 42"}));
}

TEST(FrontEnd, DebugIsDroppedAtTheInfoThreshold) {
    std::vector<std::string> order;
    auto sink = std::make_shared<RecordingSink>(order, "s");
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
    auto logger = makeMultiSinkLogger({first, nullptr, second});
    logger->log(LogLevel::INFO, "one");
    logger->log(LogLevel::ERROR, "two");
    EXPECT_EQ(first->lines, (std::vector<std::string>{"INFO:one", "ERROR:two"}));
    EXPECT_EQ(second->lines, first->lines);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "first", "second"}));

    auto empty = makeMultiSinkLogger({});
    empty->log(LogLevel::ERROR, "nowhere");
}

TEST(GlobalLogger, NullLoggerIsIgnoredAndCaptureRestoresThePrevious) {
    const auto before = getLogger();
    ASSERT_NE(before, nullptr);
    setLogger(nullptr);
    EXPECT_EQ(getLogger(), before);
    {
        LogCapture capture;
        EXPECT_NE(getLogger(), before);
    }
    EXPECT_EQ(getLogger(), before);
}

TEST(GlobalLogger, StartsAsAStandardErrorLoggerAtTheInfoThreshold) {
    const auto initial = getLogger();
    ASSERT_NE(initial, nullptr);
    EXPECT_EQ(initial->level(), LogLevel::INFO);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    debug("hidden");
    warn("shown ", 3);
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
    makeStdoutLogSink()->write(LogLevel::INFO, "to stderr");
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
    EXPECT_TRUE(std::regex_match(err, std::regex(R"(\[[0-9:.]{12}\] \[INFO\] to stderr\n)"))) << err;
}
