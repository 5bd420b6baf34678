/*
 * Fuzzes the loader. Starting from a valid document, mutate applies one to four random edits: a
 * deletion, an inserted number or syntax piece, an overwritten byte, or a number swapped for
 * another. Each result is written to a file and loaded with loadFrom, which must succeed and leave
 * every numeric field inside the reader's ranges with the version unchanged. A fixed seed makes
 * each run repeat exactly, and the closing checks show that the run reached the field rules and
 * the corrupt-file path, not only the parser.
 */
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_manager.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorin::core {
namespace {

namespace fs = std::filesystem;

// Every field starts in range, so any out-of-range value the reader has to handle came from a
// mutation.
const std::string validDocument = R"({
    "audio": {"bufferSizeMs": 10, "deviceId": "{0.0.1.00000000}", "deviceNamePattern": "Korvel"},
    "detection": {"cooldownMs": 300, "fftSize": 2048, "minDurationMs": 300, "sensitivity": 0.7},
    "shownTrayNotification": false,
    "steamvr": {"customActionBinding": null, "dashboardClickEnabled": true},
    "training": {"dataFile": "training_data.bin", "lastTrainedTimestamp": 1700000000},
    "version": 1
})";

// Numbers that reach the reader's rules rather than only the parser's.
const std::vector<std::string> numbers = {
    "0", "-1", "3", "250", "1.5", "-0.5", "1e300", "1e400", "4294967301", "-4294967301",
    "18446744073709551615", "99999999999999999999999", "9300000000", "-9300000000", "3000", "256", "16384",
};
const std::vector<std::string> pieces = {
    "null", "true", "false", "\"\"", "\"x\"", "[]", "{}", "\"\\ud800\"", "\"\xff\"", "\xEF\xBB\xBF",
    "/*", "//", ",", ":", "{", "}", "[", "]", "\"", "\\", std::string(1, '\0'),
};

const std::string& pick(const std::vector<std::string>& from, std::mt19937& random) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
}

std::string mutate(std::string text, std::mt19937& random) {
    const int edits = std::uniform_int_distribution<int>(1, 4)(random);
    for (int edit = 0; edit < edits; ++edit) {
        // at may equal the text's size; insert accepts that as an append, while erase and
        // overwrite check for it first.
        const std::size_t at = std::uniform_int_distribution<std::size_t>(0, text.size())(random);
        switch (std::uniform_int_distribution<int>(0, 3)(random)) {
        case 0:
            if (at < text.size()) {
                text.erase(at, std::uniform_int_distribution<std::size_t>(1, 8)(random));
            }
            break;
        case 1:
            text.insert(at, pick(std::uniform_int_distribution<int>(0, 1)(random) == 0 ? numbers : pieces, random));
            break;
        case 2:
            if (at < text.size()) {
                text[at] = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
            }
            break;
        default: {
            // Swap a number for a token: most rules act on numbers.
            const std::size_t digit = text.find_first_of("0123456789", at);
            if (digit != std::string::npos) {
                // When the number ends the text, end is npos and end - digit is huge; replace
                // limits the count to the rest of the string, so the tail is swapped.
                const std::size_t end = text.find_first_not_of("0123456789.", digit);
                text.replace(digit, end - digit, pick(numbers, random));
            }
        }
        }
    }
    return text;
}

void expectInRange(const Config& config, const std::string& document) {
    SCOPED_TRACE(document);
    // The reader compares the version but never stores it, so it stays 1 whatever the document
    // says.
    EXPECT_EQ(config.version, 1);
    EXPECT_GE(config.audio.bufferSizeMs, 5);
    EXPECT_LE(config.audio.bufferSizeMs, 100);
    EXPECT_FALSE(std::isnan(config.detection.sensitivity));
    EXPECT_GE(config.detection.sensitivity, 0.0f);
    EXPECT_LE(config.detection.sensitivity, 1.0f);
    EXPECT_GE(config.detection.minDurationMs, 100);
    EXPECT_LE(config.detection.minDurationMs, 2000);
    EXPECT_GE(config.detection.cooldownMs, 100);
    EXPECT_LE(config.detection.cooldownMs, 2000);
    const int fft = config.detection.fftSize;
    // fft & (fft - 1) clears the lowest set bit, so it is zero only for powers of two: 4096 & 4095
    // is 0, 3000 & 2999 is not.
    EXPECT_TRUE(fft >= 512 && fft <= 8192 && (fft & (fft - 1)) == 0) << fft;
}

TEST(MutatedConfigFiles, AlwaysLoadIntoARecordInRange) {
    test::TempDir folder;
    const fs::path file = folder / "config.json";
    test::LogCapture quiet;
    const auto manager = createConfigManager();
    // Fixed seed, so a failing document is produced again on the next run.
    std::mt19937 random(20240131);

    int readAsObject = 0;
    for (int round = 0; round < 1500; ++round) {
        const std::string document = mutate(validDocument, random);
        test::writeFile(file, document);
        ASSERT_TRUE(manager->loadFrom(file));
        // A corrupt file is moved aside, so a file still present after loading means the text
        // parsed as one object and went through the field rules.
        readAsObject += fs::exists(file) ? 1 : 0;
        expectInRange(manager->config(), document);
        // Stops at the first failing round so one broken rule does not repeat its trace for every
        // later document.
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
    // Otherwise the run would only have exercised the parser.
    EXPECT_GE(readAsObject, 200);
    EXPECT_TRUE(quiet.contains(common::LogLevel::WARN, " out of range; clamping to "));
    EXPECT_TRUE(quiet.contains(common::LogLevel::WARN, " not a power of 2; snapping to "));
    EXPECT_TRUE(quiet.contains(common::LogLevel::WARN, "lastTrainedTimestamp has wrong type"));
    std::size_t backups = 0;
    for (const auto& entry : fs::directory_iterator(folder.path())) {
        backups += entry.path().filename().string().starts_with("config.json.corrupted.") ? 1 : 0;
    }
    // Each corrupt round sets its file aside under this prefix, yet no more than five such copies
    // may be left in the folder.
    EXPECT_LE(backups, 5u);
}

}  // namespace
}  // namespace quorin::core
