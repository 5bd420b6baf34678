/*
 * Tests the validating reader behind loadFrom and loadConfigFile: finding the file, bounding its
 * size, reading it through a replaceable read function, parsing it, and applying each field with
 * clamping, snapping and type checks. ConfigReading gives each test a temporary folder, a DEBUG
 * log capture and a manager whose record is moved off the defaults. A missing file changes
 * nothing. A file that is not one JSON object is renamed to a corrupted backup and the record
 * reset, while an unreadable file stays put and the record is reset. Later tests cover the
 * getters, power-of-two snapping, float clamping and UTF-8 conversion directly.
 */
#include "config/config_reader.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_manager.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <windows.h>
#include <winioctl.h>
#undef ERROR  // wingdi.h's macro would swallow LogLevel::ERROR

namespace quorin::core {
namespace {

namespace fs = std::filesystem;
using common::LogLevel;
using namespace std::chrono_literals;

// Differs from every time the field cases write, so a kept timestamp can be told from a stored
// one.
const auto someEarlierTime = std::chrono::system_clock::time_point(1600000000s);

std::vector<fs::path> backupsIn(const fs::path& folder) {
    std::vector<fs::path> backups;
    // Looks only at the folder itself, not below it; each test has its own folder, so backups from
    // other tests never count.
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with("config.json.corrupted.")) {
            backups.push_back(entry.path());
        }
    }
    return backups;
}

class ConfigReading : public ::testing::Test {
protected:
    // A record that differs from the defaults wherever a kept field must be told from a reset one.
    void SetUp() override {
        // Every field set here is one the defaults would change, so expectDefaults can show a
        // reset and the field cases can show a kept value.
        Config& record = manager->config();
        record.audio.deviceId = L"previous-device";
        record.audio.bufferSizeMs = 42;
        record.steamvr.customActionBinding = "previous-binding";
        record.training.lastTrainedTimestamp = someEarlierTime;
        record.shownTrayNotification = true;
    }

    void loadText(const std::string& bytes) {
        test::writeFile(file, bytes);
        // Cleared after writing so only the messages of this one load are compared.
        capture.clear();
        // ASSERT in a helper returns from the helper only; the calling test carries on with
        // whatever was loaded.
        ASSERT_TRUE(manager->loadFrom(file));
    }

    // Everything logged except the closing "Loaded config from" line, which is checked once here.
    std::vector<std::string> ruleMessages() const {
        std::vector<std::string> messages = capture.messages();
        // The closing line must name the path exactly as it was passed in.
        if (!messages.empty() && messages.back() == "Loaded config from: " + file.string()) {
            messages.pop_back();
        } else {
            // The failure is recorded but the messages are still returned, so the caller's
            // comparison still shows what was logged.
            ADD_FAILURE() << "no closing load message";
        }
        return messages;
    }

    // The corrupt-file path's three lines, the first a warning.
    void expectSetAsideAsCorrupt(const std::vector<std::string>& messages) const {
        // ASSERT returns before any of the three messages is indexed when fewer were logged.
        ASSERT_GE(messages.size(), 3u);
        EXPECT_EQ(messages[0], "Config file corrupted; backing up and using defaults: " + file.string());
        // Lines and messages come in the same order, so the first line's level belongs to the
        // corrupt-file message.
        EXPECT_EQ(capture.lines()[0].level, LogLevel::WARN);
        // Only the prefix is fixed; the rest of the backup's name is not known in advance.
        EXPECT_TRUE(messages[1].starts_with("Backed up corrupt config to: ")) << messages[1];
        EXPECT_EQ(messages[2], "Configuration reset to defaults");
    }

    // The fields SetUp moved away from the defaults are back at them.
    void expectDefaults() const {
        // 10 is the default that replaces SetUp's 42, which lies inside the clamping range and so
        // would survive a load.
        EXPECT_EQ(record.audio.bufferSizeMs, 10);
        EXPECT_TRUE(record.audio.deviceId.empty());
        EXPECT_FALSE(record.training.lastTrainedTimestamp.has_value());
        EXPECT_FALSE(record.shownTrayNotification);
    }

    test::TempDir folder;
    fs::path file = folder / "config.json";
    test::LogCapture capture{LogLevel::DEBUG};
    // Members initialise in declaration order, so manager exists before record binds to its
    // config(); record must stay declared after manager.
    std::unique_ptr<IConfigManager> manager = createConfigManager();
    const Config& record = manager->config();
};

TEST_F(ConfigReading, MissingFileKeepsTheRecordAndCreatesNothing) {
    capture.clear();
    // The parent folder is absent as well.
    const fs::path missing = folder / "absent" / "config.json";
    EXPECT_TRUE(manager->loadFrom(missing));
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"No config file at " + missing.string() + "; using defaults"});
    EXPECT_EQ(record.audio.bufferSizeMs, 42);
    // Loading must not create the folder that would hold the file.
    EXPECT_FALSE(fs::exists(folder / "absent"));
}

TEST_F(ConfigReading, AFolderInThePlaceOfTheFileReadsAsNoFile) {
    // A directory stands where the file should be; it is treated as no file and left in place, not
    // backed up.
    fs::create_directory(file);
    capture.clear();
    EXPECT_TRUE(manager->loadFrom(file));
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"No config file at " + file.string() + "; using defaults"});
    EXPECT_TRUE(fs::is_directory(file));
}

struct CorruptCase {
    const char* name;
    std::string bytes;
};

class CorruptConfigFile : public ConfigReading, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(CorruptConfigFile, IsMovedAsideAndTheRecordReset) {
    // Each case's bytes fail to parse as a single JSON object.
    loadText(GetParam().bytes);

    const std::vector<std::string> messages = capture.messages();
    expectSetAsideAsCorrupt(messages);

    EXPECT_FALSE(fs::exists(file));
    const std::vector<fs::path> backups = backupsIn(folder.path());
    ASSERT_EQ(backups.size(), 1u);
    // The backup holds the original bytes unchanged.
    EXPECT_EQ(test::readFile(backups[0]), GetParam().bytes);

    expectDefaults();
}

// Comments, trailing text and a second object show the parse is strict. A byte order mark alone
// leaves nothing once it is skipped. 1e400 is beyond double, and the unclosed nesting never ends.
// The NUL case gives its length, 16, explicitly, because a string built from the literal alone
// would stop at the embedded NUL.
INSTANTIATE_TEST_SUITE_P(
    NotAJsonObject, CorruptConfigFile,
    ::testing::Values(CorruptCase{"Empty", ""}, CorruptCase{"OnlyWhitespace", " \r\n\t"},
                      CorruptCase{"Array", R"([{"version": 1}])"}, CorruptCase{"Number", "42"},
                      CorruptCase{"Null", "null"}, CorruptCase{"String", R"("config")"},
                      CorruptCase{"LineComment", "// settings\n{\"version\": 1}"},
                      CorruptCase{"BlockComment", "{/* v */ \"version\": 1}"},
                      CorruptCase{"TrailingText", R"({"version": 1} trailing)"},
                      CorruptCase{"SecondObject", R"({"version": 1}{})"},
                      CorruptCase{"TruncatedObject", R"({"audio": {"bufferSizeMs": 10)"},
                      CorruptCase{"InvalidUtf8InString", "{\"audio\": {\"deviceId\": \"mic\xff\"}}"},
                      CorruptCase{"OverlongUtf8InString", "{\"audio\": {\"deviceId\": \"\xc0\xaf\"}}"},
                      CorruptCase{"LoneSurrogateEscape", R"({"audio": {"deviceId": "\ud800"}})"},
                      CorruptCase{"NumberBeyondDouble", R"({"detection": {"sensitivity": 1e400}})"},
                      CorruptCase{"NulInsideTheObject", std::string("{\"version\": \0 1}", 16)},
                      CorruptCase{"DeepUnclosedNesting", std::string(100000, '[')},
                      CorruptCase{"ByteOrderMarkOnly", "\xEF\xBB\xBF"}),
    [](const ::testing::TestParamInfo<CorruptCase>& info) { return std::string(info.param.name); });

// Every seam counts its calls, so a case can show that the file's contents were never read.
int readCalls = 0;

bool countedRead(void* file, char* buffer, unsigned long capacity, unsigned long& bytesRead) {
    ++readCalls;
    // readFileFromDisk is the reader's own disk read, so counting leaves the loaded result
    // unchanged.
    return readFileFromDisk(file, buffer, capacity, bytesRead);
}

// Smaller than validObject's 31 bytes, so a first read of this size cannot finish the file.
constexpr unsigned long firstChunk = 8;

// A disk that fails after the first few bytes.
bool readFailingPartWay(void* file, char* buffer, unsigned long capacity, unsigned long& bytesRead) {
    // Later calls fail with a last-error code set here, and the kept-file reason reports that code
    // as GetLastError.
    if (++readCalls > 1) {
        SetLastError(ERROR_CRC);
        return false;
    }
    return readFileFromDisk(file, buffer, std::min(capacity, firstChunk), bytesRead);
}

// The end of the file comes after the first few bytes, before the size that was taken.
bool readEndingEarly(void* file, char* buffer, unsigned long capacity, unsigned long& bytesRead) {
    if (++readCalls > 1) {
        // Success with zero bytes is an end of file that arrives before the size taken at the
        // start, giving "read 8 of 31 bytes".
        bytesRead = 0;
        return true;
    }
    return readFileFromDisk(file, buffer, std::min(capacity, firstChunk), bytesRead);
}

// 55 differs from SetUp's 42 and from the default 10, so a value that came from the file is
// recognisable.
const std::string validObject = R"({"audio": {"bufferSizeMs": 55}})";

// A valid config of exactly that many bytes: whatever sets it aside, it is not its contents.
std::string validObjectOfSize(std::uintmax_t size) {
    // size must be at least validObject.size(); the space padding is trailing whitespace, so the
    // text stays a valid object.
    return validObject + std::string(size - validObject.size(), ' ');
}

// Sparse, so that NTFS does not reserve gigabytes of disk for a file that is never read.
void extendSparsely(const fs::path& path, std::uintmax_t size) {
    // OPEN_EXISTING needs the file that writeFile has just made; sharing is off while the size
    // changes.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD returned = 0;
    DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(size);
    // The pointer is moved to the target size and SetEndOfFile ends the file there; the
    // short-circuit skips SetEndOfFile when the move fails.
    const bool extended = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
    // Closed before the ASSERT so a failed extension does not leave the handle open.
    CloseHandle(file);
    ASSERT_TRUE(extended);
}

enum class ReadResult { Loaded, SetAsideUnread, KeptWithDefaults };

struct FileReadCase {
    const char* name;
    std::string bytes;
    // The file is extended with zeros to this size when it is larger than the bytes.
    std::uintmax_t size;
    ReadFileFn read;
    ReadResult result;
    // The reason the ERROR line gives when the file is kept.
    std::string reason;
};

class FileRead : public ConfigReading, public ::testing::WithParamInterface<FileReadCase> {};

TEST_P(FileRead, StaysWithinTheBoundAndKeepsAFileItCouldNotRead) {
    const FileReadCase& param = GetParam();
    test::writeFile(file, param.bytes);
    // The bytes stay at the head of the file and zeros fill the rest; in the set-aside cases none
    // of it is ever read.
    if (param.size > param.bytes.size()) {
        ASSERT_NO_FATAL_FAILURE(extendSparsely(file, param.size));
    }
    // readCalls is global, so it must be reset before each case.
    readCalls = 0;
    capture.clear();
    ASSERT_TRUE(loadConfigFile(*manager, file, param.read));
    const std::vector<std::string> messages = capture.messages();

    switch (param.result) {
    case ReadResult::Loaded:
        EXPECT_EQ(messages, std::vector<std::string>{"Loaded config from: " + file.string()});
        // 55 comes from the file, while deviceId, which the file lacks, keeps SetUp's value.
        EXPECT_EQ(record.audio.bufferSizeMs, 55);
        EXPECT_EQ(record.audio.deviceId, L"previous-device");
        EXPECT_EQ(test::readFile(file), param.bytes);
        EXPECT_TRUE(backupsIn(folder.path()).empty());
        return;
    case ReadResult::SetAsideUnread: {
        EXPECT_EQ(messages.size(), 3u);
        expectSetAsideAsCorrupt(messages);
        // No read was made at all, so the size alone decided that the file was set aside.
        EXPECT_EQ(readCalls, 0);
        EXPECT_FALSE(fs::exists(file));
        const std::vector<fs::path> backups = backupsIn(folder.path());
        ASSERT_EQ(backups.size(), 1u);
        // The backup has the full oversized length, so the file was moved whole rather than
        // rewritten.
        EXPECT_EQ(fs::file_size(backups[0]), param.size);
        break;
    }
    case ReadResult::KeptWithDefaults:
        // Unlike a parse failure, the file stays where it is and no backup appears, though the
        // record is still reset.
        EXPECT_EQ(messages, (std::vector<std::string>{"Could not read config file (" + param.reason +
                                                          "); keeping it and using defaults: " + file.string(),
                                                      "Configuration reset to defaults"}));
        // A read failure is logged as ERROR, where a corrupt file gets only a WARN.
        EXPECT_EQ(capture.lines()[0].level, LogLevel::ERROR);
        EXPECT_EQ(test::readFile(file), param.bytes);
        EXPECT_TRUE(backupsIn(folder.path()).empty());
        break;
    }
    expectDefaults();
}

// The bound is inclusive: kConfigFileSizeLimit bytes load, one more is set aside. In the
// four-gibibyte case the size is 2^32 + 31, whose low 32 bits are only 31, so the check must use
// the full size. Text after the Ctrl-Z byte is ignored, so the junk behind it does not spoil the
// load. In ReadEndsEarly the first read gives 8 bytes and the second gives 0, hence the reason
// "read 8 of 31 bytes".
INSTANTIATE_TEST_SUITE_P(
    ConfigJson, FileRead,
    ::testing::Values(
        FileReadCase{"JustOverTheBound", validObjectOfSize(kConfigFileSizeLimit + 1), kConfigFileSizeLimit + 1,
                     countedRead, ReadResult::SetAsideUnread, {}},
        // Its size's low 32 bits lie under the bound.
        FileReadCase{"BeyondFourGibibytes", validObject, (std::uintmax_t{1} << 32) + validObject.size(), countedRead,
                     ReadResult::SetAsideUnread, {}},
        FileReadCase{"AtTheBound", validObjectOfSize(kConfigFileSizeLimit), kConfigFileSizeLimit, countedRead,
                     ReadResult::Loaded, {}},
        FileReadCase{"JustUnderTheBound", validObjectOfSize(kConfigFileSizeLimit - 1), kConfigFileSizeLimit - 1,
                     countedRead, ReadResult::Loaded, {}},
        FileReadCase{"EndedByCtrlZ", validObject + "\r\n\x1A" + "[junk", 0, countedRead, ReadResult::Loaded, {}},
        FileReadCase{"ReadFailsPartWay", validObject, 0, readFailingPartWay, ReadResult::KeptWithDefaults,
                     "GetLastError=23"},
        FileReadCase{"ReadEndsEarly", validObject, 0, readEndingEarly, ReadResult::KeptWithDefaults,
                     "read 8 of " + std::to_string(validObject.size()) + " bytes"}),
    [](const ::testing::TestParamInfo<FileReadCase>& info) { return std::string(info.param.name); });

TEST_F(ConfigReading, ByteOrderMarkIsSkipped) {
    // The byte order mark is skipped, and the object behind it loads with no rule messages and
    // stays on disk.
    loadText("\xEF\xBB\xBF{\"audio\": {\"bufferSizeMs\": 55}}");
    EXPECT_TRUE(ruleMessages().empty());
    EXPECT_EQ(record.audio.bufferSizeMs, 55);
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(ConfigReading, DeeplyNestedValueIsIgnoredLikeAnyWrongType) {
    // The 20000 brackets are balanced, so the document parses; audio's value is not an object, so
    // its fields keep their values without any message.
    loadText("{\"audio\": " + std::string(20000, '[') + std::string(20000, ']') + "}");
    EXPECT_TRUE(ruleMessages().empty());
    EXPECT_EQ(record.audio.bufferSizeMs, 42);
}

TEST_F(ConfigReading, EmptyObjectKeepsFieldsButTheTimeAndTheBalloonFlag) {
    // Missing sections keep their fields, but a missing time and a missing flag reset to empty and
    // false.
    loadText("{}");
    EXPECT_TRUE(ruleMessages().empty());
    EXPECT_EQ(record.audio.deviceId, L"previous-device");
    EXPECT_EQ(record.audio.bufferSizeMs, 42);
    EXPECT_EQ(record.steamvr.customActionBinding, "previous-binding");
    EXPECT_FALSE(record.training.lastTrainedTimestamp.has_value());
    EXPECT_FALSE(record.shownTrayNotification);
    EXPECT_TRUE(fs::exists(file));
}

struct FieldCase {
    const char* name;
    std::string document;
    // Runs against the record after the load.
    std::function<void(const Config&)> check;
    std::vector<std::string> messages;
};

class FieldRule : public ConfigReading, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(FieldRule, AppliesWithItsMessage) {
    // Messages must match exactly and in order, with nothing extra.
    loadText(GetParam().document);
    EXPECT_EQ(ruleMessages(), GetParam().messages);
    GetParam().check(record);
    // The version is compared, never stored.
    EXPECT_EQ(record.version, 1);
}

std::string audio(const std::string& members) {
    return R"({"audio": {)" + members + "}}";
}
std::string detection(const std::string& members) {
    return R"({"detection": {)" + members + "}}";
}
std::string steamvr(const std::string& members) {
    return R"({"steamvr": {)" + members + "}}";
}
std::string training(const std::string& members) {
    return R"({"training": {)" + members + "}}";
}

auto bufferSize(int expected) {
    // Each factory captures its expected value by copy, so the lambda outlives the call that made
    // it.
    return [expected](const Config& c) { EXPECT_EQ(c.audio.bufferSizeMs, expected); };
}
auto sensitivity(float expected) {
    return [expected](const Config& c) { EXPECT_EQ(c.detection.sensitivity, expected); };
}
auto minDuration(int expected) {
    return [expected](const Config& c) { EXPECT_EQ(c.detection.minDurationMs, expected); };
}
auto fftSize(int expected) {
    return [expected](const Config& c) { EXPECT_EQ(c.detection.fftSize, expected); };
}
// Comparing optionals, nullopt equals only nullopt, so a kept time fails the nullopt cases.
auto lastTrained(std::optional<std::chrono::system_clock::time_point> expected) {
    return [expected](const Config& c) { EXPECT_EQ(c.training.lastTrainedTimestamp, expected); };
}

// One message stands for every refused timestamp form.
const std::string timeWrongType = "Config training.lastTrainedTimestamp has wrong type; using default";

// Integers clamp with a message, and a value past signed 64 bits is logged as the 64-bit maximum.
// A fraction is ignored for bufferSizeMs but truncated for minDurationMs. 1e300 becomes inf as a
// float before clamping, and 0.699999988079071 reads back as 0.7f. A string or number in place of
// a bool or number is ignored silently, null keeps text fields, and an empty string is stored. The
// time takes only whole seconds within the clock's range, negatives included. A newer version or
// one past 32 bits is reported but not stored.
INSTANTIATE_TEST_SUITE_P(
    ConfigJson, FieldRule,
    ::testing::Values(
        FieldCase{"BufferBelowRange", audio(R"("bufferSizeMs": 3)"), bufferSize(5),
                  {"Config audio.bufferSizeMs=3 out of range; clamping to 5"}},
        FieldCase{"BufferAboveRange", audio(R"("bufferSizeMs": 250)"), bufferSize(100),
                  {"Config audio.bufferSizeMs=250 out of range; clamping to 100"}},
        FieldCase{"BufferNegative", audio(R"("bufferSizeMs": -1)"), bufferSize(5),
                  {"Config audio.bufferSizeMs=-1 out of range; clamping to 5"}},
        FieldCase{"BufferBeyond32Bits", audio(R"("bufferSizeMs": 4294967301)"), bufferSize(100),
                  {"Config audio.bufferSizeMs=4294967301 out of range; clamping to 100"}},
        FieldCase{"BufferFarBelow32Bits", audio(R"("bufferSizeMs": -4294967291)"), bufferSize(5),
                  {"Config audio.bufferSizeMs=-4294967291 out of range; clamping to 5"}},
        FieldCase{"BufferBeyondSigned64Bits", audio(R"("bufferSizeMs": 18446744073709551615)"), bufferSize(100),
                  {"Config audio.bufferSizeMs=9223372036854775807 out of range; clamping to 100"}},
        FieldCase{"BufferWithFraction", audio(R"("bufferSizeMs": 50.0)"), bufferSize(42), {}},
        FieldCase{"BufferAsString", audio(R"("bufferSizeMs": "50")"), bufferSize(42), {}},
        FieldCase{"BufferInRange", audio(R"("bufferSizeMs": 100)"), bufferSize(100), {}},
        FieldCase{"SensitivityAboveRange", detection(R"("sensitivity": 1.5)"), sensitivity(1.0f),
                  {"Config detection.sensitivity=1.5 out of range; clamping to 1"}},
        FieldCase{"SensitivityBelowRange", detection(R"("sensitivity": -0.25)"), sensitivity(0.0f),
                  {"Config detection.sensitivity=-0.25 out of range; clamping to 0"}},
        FieldCase{"SensitivityHuge", detection(R"("sensitivity": 1e300)"), sensitivity(1.0f),
                  {"Config detection.sensitivity=inf out of range; clamping to 1"}},
        FieldCase{"SensitivityInteger", detection(R"("sensitivity": 1)"), sensitivity(1.0f), {}},
        FieldCase{"SensitivityWrittenDefault", detection(R"("sensitivity": 0.699999988079071)"), sensitivity(0.7f),
                  {}},
        FieldCase{"SensitivityAsString", detection(R"("sensitivity": "0.5")"), sensitivity(0.7f), {}},
        FieldCase{"MinDurationWithFraction", detection(R"("minDurationMs": 300.5)"), minDuration(300), {}},
        FieldCase{"MinDurationBelowRange", detection(R"("minDurationMs": 50)"), minDuration(100),
                  {"Config detection.minDurationMs=50 out of range; clamping to 100"}},
        FieldCase{"CooldownAboveRange", detection(R"("cooldownMs": 5000)"),
                  [](const Config& c) { EXPECT_EQ(c.detection.cooldownMs, 2000); },
                  {"Config detection.cooldownMs=5000 out of range; clamping to 2000"}},
        FieldCase{"FftNotAPowerOfTwo", detection(R"("fftSize": 3000)"), fftSize(2048),
                  {"Config detection.fftSize=3000 not a power of 2; snapping to 2048"}},
        FieldCase{"FftPowerOfTwoBelowRange", detection(R"("fftSize": 256)"), fftSize(512),
                  {"Config detection.fftSize=256 not a power of 2; snapping to 512"}},
        FieldCase{"FftBeyond32Bits", detection(R"("fftSize": 4294969344)"), fftSize(8192),
                  {"Config detection.fftSize=4294969344 not a power of 2; snapping to 8192"}},
        FieldCase{"FftInRange", detection(R"("fftSize": 4096)"), fftSize(4096), {}},
        FieldCase{"DeviceIdNull", audio(R"("deviceId": null)"),
                  [](const Config& c) { EXPECT_EQ(c.audio.deviceId, L"previous-device"); }, {}},
        FieldCase{"DeviceIdEmpty", audio(R"("deviceId": "")"),
                  [](const Config& c) { EXPECT_TRUE(c.audio.deviceId.empty()); }, {}},
        FieldCase{"DeviceIdNumber", audio(R"("deviceId": 7)"),
                  [](const Config& c) { EXPECT_EQ(c.audio.deviceId, L"previous-device"); }, {}},
        FieldCase{"DevicePatternNonAscii", audio("\"deviceNamePattern\": \"H\xc3\xb6rer \xe2\x82\xac \\u00e9\""),
                  [](const Config& c) { EXPECT_EQ(c.audio.deviceNamePattern, L"H\u00f6rer \u20ac \u00e9"); }, {}},
        FieldCase{"DevicePatternAstral", audio("\"deviceNamePattern\": \"\xf0\x9f\x8e\xa7\""),
                  [](const Config& c) { EXPECT_EQ(c.audio.deviceNamePattern, L"\U0001F3A7"); }, {}},
        FieldCase{"DashboardClickOff", steamvr(R"("dashboardClickEnabled": false)"),
                  [](const Config& c) { EXPECT_FALSE(c.steamvr.dashboardClickEnabled); }, {}},
        FieldCase{"DashboardClickAsString", steamvr(R"("dashboardClickEnabled": "false")"),
                  [](const Config& c) { EXPECT_TRUE(c.steamvr.dashboardClickEnabled); }, {}},
        FieldCase{"DashboardClickAsNumber", steamvr(R"("dashboardClickEnabled": 0)"),
                  [](const Config& c) { EXPECT_TRUE(c.steamvr.dashboardClickEnabled); }, {}},
        FieldCase{"CustomBindingNull", steamvr(R"("customActionBinding": null)"),
                  [](const Config& c) { EXPECT_EQ(c.steamvr.customActionBinding, "previous-binding"); }, {}},
        FieldCase{"CustomBindingSet", steamvr(R"("customActionBinding": "/actions/main/in/click")"),
                  [](const Config& c) { EXPECT_EQ(c.steamvr.customActionBinding, "/actions/main/in/click"); }, {}},
        FieldCase{"DataFileSet", training(R"("dataFile": "pattern.bin", "lastTrainedTimestamp": null)"),
                  [](const Config& c) { EXPECT_EQ(c.training.dataFile, "pattern.bin"); }, {}},
        FieldCase{"DataFileAsNumber", training(R"("dataFile": 5)"),
                  [](const Config& c) { EXPECT_EQ(c.training.dataFile, "training_data.bin"); }, {}},
        FieldCase{"TrainedTime", training(R"("lastTrainedTimestamp": 1700000000)"),
                  lastTrained(std::chrono::system_clock::time_point(1700000000s)), {}},
        FieldCase{"TrainedTimeBefore1970", training(R"("lastTrainedTimestamp": -86400)"),
                  lastTrained(std::chrono::system_clock::time_point(-86400s)), {}},
        FieldCase{"TrainedTimeNull", training(R"("lastTrainedTimestamp": null)"), lastTrained(std::nullopt), {}},
        FieldCase{"TrainedTimeMissing", training(R"("dataFile": "training_data.bin")"), lastTrained(std::nullopt),
                  {}},
        FieldCase{"TrainedTimeAsDate", training(R"("lastTrainedTimestamp": "2023-11-14T22:13:20Z")"),
                  lastTrained(someEarlierTime), {timeWrongType}},
        FieldCase{"TrainedTimeWithFraction", training(R"("lastTrainedTimestamp": 1700000000.5)"),
                  lastTrained(someEarlierTime), {timeWrongType}},
        FieldCase{"TrainedTimePastTheClock", training(R"("lastTrainedTimestamp": 9300000000)"),
                  lastTrained(someEarlierTime), {timeWrongType}},
        FieldCase{"TrainedTimeBeforeTheClock", training(R"("lastTrainedTimestamp": -9300000000)"),
                  lastTrained(someEarlierTime), {timeWrongType}},
        FieldCase{"TrainedTimeBeyond64Bits", training(R"("lastTrainedTimestamp": 18446744073709551615)"),
                  lastTrained(someEarlierTime), {timeWrongType}},
        FieldCase{"AudioSectionAsString", R"({"audio": "loud", "bufferSizeMs": 7})", bufferSize(42), {}},
        FieldCase{"BalloonFlagAsString", R"({"shownTrayNotification": "yes"})",
                  [](const Config& c) { EXPECT_FALSE(c.shownTrayNotification); }, {}},
        FieldCase{"BalloonFlagTrue", R"({"shownTrayNotification": true})",
                  [](const Config& c) { EXPECT_TRUE(c.shownTrayNotification); }, {}},
        FieldCase{"NewerVersion", R"({"version": 2, "audio": {"bufferSizeMs": 20}})", bufferSize(20),
                  {"Config written by version 2, reading on version 1"}},
        FieldCase{"VersionAsString", R"({"version": "2"})", bufferSize(42), {}},
        FieldCase{"VersionBeyond32Bits", R"({"version": 4294967297})", bufferSize(42),
                  {"Config written by version 2147483647, reading on version 1"}},
        FieldCase{"UnknownKeys", R"({"colour": "red", "audio": {"volume": 3}})", bufferSize(42), {}}),
    [](const ::testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.name); });

TEST_F(ConfigReading, SeveralProblemsAreLoggedInReadingOrder) {
    // The document lists its sections in reverse reading order.
    loadText(R"({
        "training": {"lastTrainedTimestamp": "soon"},
        "steamvr": {"dashboardClickEnabled": false},
        "detection": {"fftSize": 100, "cooldownMs": 99, "minDurationMs": 3000, "sensitivity": 2},
        "audio": {"bufferSizeMs": 1000},
        "version": 3
    })");
    // Messages follow the reader's fixed order, version, audio, then detection's four fields and
    // the time, not the order of the document.
    EXPECT_EQ(ruleMessages(), (std::vector<std::string>{
                                  "Config written by version 3, reading on version 1",
                                  "Config audio.bufferSizeMs=1000 out of range; clamping to 100",
                                  "Config detection.sensitivity=2 out of range; clamping to 1",
                                  "Config detection.minDurationMs=3000 out of range; clamping to 2000",
                                  "Config detection.cooldownMs=99 out of range; clamping to 100",
                                  "Config detection.fftSize=100 not a power of 2; snapping to 512",
                                  timeWrongType,
                              }));
    // A valid field is still applied when other fields in the same file are wrong.
    EXPECT_FALSE(record.steamvr.dashboardClickEnabled);
}

// The parser refuses every string that is not UTF-8, so the reader's own check is reached only
// from a document built in memory.
TEST(WideStringGetter, InvalidUtf8KeepsTheFallbackWithAWarning) {
    test::LogCapture capture;
    // Built in memory so it can hold bytes that the parser refuses in a file.
    const json section = {{"deviceId", std::string("mic\xff")}};
    EXPECT_EQ(getWideStringOr(section, "deviceId", L"kept"), L"kept");
    // The warning names the key whose text was refused.
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"Config field has invalid UTF-8; using default: deviceId"});
    EXPECT_EQ(capture.lines()[0].level, LogLevel::WARN);
}

TEST(Getters, ReturnTheFallbackOutsideAnObject) {
    const json notAnObject = json::array({1, 2});
    EXPECT_EQ(getIntOr(notAnObject, "a", 9), 9);
    EXPECT_EQ(getFloatOr(notAnObject, "a", 0.5f), 0.5f);
    EXPECT_TRUE(getBoolOr(notAnObject, "a", true));
    EXPECT_EQ(getStringOr(notAnObject, "a", "x"), "x");
    EXPECT_TRUE(getObjectOr(notAnObject, "a").is_object());
    EXPECT_TRUE(getObjectOr(notAnObject, "a").empty());
    // Every miss returns a reference to the same shared empty object, whatever the input or key.
    EXPECT_EQ(&getObjectOr(json::object(), "a"), &getObjectOr(notAnObject, "b"));
}

struct SnapCase {
    std::int64_t value;
    int result;
};

class PowerOfTwoSnap : public ::testing::TestWithParam<SnapCase> {};

// Values outside 512 to 8192 go to the nearer bound; inside, the nearer power is taken, the lower
// one on a tie. 3072 lies midway between 2048 and 4096 and gives 2048, while 3073 gives 4096.
TEST_P(PowerOfTwoSnap, GivesTheNearestPowerLowerOnATie) {
    test::LogCapture capture;
    const auto [value, result] = GetParam();
    EXPECT_EQ(snapPowerOfTwo(value, 512, 8192, "detection.fftSize"), result);
    // An unchanged value logs nothing; even 256, a power of two below the range, gets the "not a
    // power of 2" message.
    if (value == result) {
        EXPECT_TRUE(capture.messages().empty());
    } else {
        EXPECT_EQ(capture.messages(),
                  std::vector<std::string>{"Config detection.fftSize=" + std::to_string(value) +
                                           " not a power of 2; snapping to " + std::to_string(result)});
    }
}

INSTANTIATE_TEST_SUITE_P(WorkedExamples, PowerOfTwoSnap,
                         ::testing::Values(SnapCase{2048, 2048}, SnapCase{512, 512}, SnapCase{8192, 8192},
                                           SnapCase{3000, 2048}, SnapCase{3072, 2048}, SnapCase{3073, 4096},
                                           SnapCase{1536, 1024}, SnapCase{6000, 4096}, SnapCase{7000, 8192},
                                           SnapCase{100, 512}, SnapCase{0, 512}, SnapCase{-5, 512},
                                           SnapCase{256, 512}, SnapCase{10000, 8192}, SnapCase{16384, 8192},
                                           SnapCase{768, 512}, SnapCase{769, 1024}));

TEST(Clamp, FloatBoundsAndMessagesUseTheStreamsDefaultForm) {
    test::LogCapture capture;
    EXPECT_EQ(clampWithWarning(0.25f, 0.0f, 1.0f, "s"), 0.25f);
    EXPECT_EQ(clampWithWarning(1.0f, 0.0f, 1.0f, "s"), 1.0f);
    // 1.0000001f is just above 1, so it is clamped, and the stream's default six significant
    // digits print it as "1".
    EXPECT_EQ(clampWithWarning(1.0000001f, 0.0f, 1.0f, "s"), 1.0f);
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"Config s=1 out of range; clamping to 1"});
}

struct Utf8Case {
    const char* name;
    std::string utf8;
    bool valid;
    std::wstring wide;
};

class Utf8ToWide : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8ToWide, ConvertsOrRefuses) {
    // Pre-filled so the refusal cases show that out is emptied, not left as it was.
    std::wstring out = L"stale";
    EXPECT_EQ(utf8ToWide(GetParam().utf8, out), GetParam().valid);
    EXPECT_EQ(out, GetParam().wide);
    if (GetParam().valid) {
        // Valid text must come back byte for byte when converted back.
        EXPECT_EQ(wideToUtf8(out), GetParam().utf8);
    }
}

// Each malformed form is refused, while the embedded NUL is kept because the lengths are given
// explicitly.
INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8ToWide,
    ::testing::Values(Utf8Case{"Empty", "", true, L""}, Utf8Case{"Ascii", "Korvel", true, L"Korvel"},
                      Utf8Case{"TwoAndThreeBytes", "\xc3\xbc\xe2\x82\xac", true, L"\u00fc\u20ac"},
                      Utf8Case{"FourBytes", "\xf0\x9f\x8e\xa7", true, L"\U0001F3A7"},
                      Utf8Case{"EmbeddedNul", std::string("a\0b", 3), true, std::wstring(L"a\0b", 3)},
                      Utf8Case{"StrayByte", "ab\xff", false, L""},
                      Utf8Case{"Overlong", "\xc0\xaf", false, L""},
                      Utf8Case{"Truncated", "\xe2\x82", false, L""},
                      Utf8Case{"EncodedSurrogate", "\xed\xa0\x80", false, L""},
                      Utf8Case{"LoneContinuation", "\x80", false, L""}),
    [](const ::testing::TestParamInfo<Utf8Case>& info) { return std::string(info.param.name); });

TEST(WideToUtf8, EmptyStaysEmptyAndALoneSurrogateBecomesTheReplacementCharacter) {
    EXPECT_EQ(wideToUtf8(L""), "");
    // The lone surrogate turns into the replacement character, and the text after it still
    // converts.
    EXPECT_EQ(wideToUtf8(std::wstring(1, wchar_t(0xD800)) + L"x"), "\xef\xbf\xbdx");
}

}  // namespace
}  // namespace quorin::core
