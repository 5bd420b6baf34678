/*
 * Checks the shipped tray icon files and how the tray code finds them, running the separate
 * tray_probe.exe. The first test parses each .ico by hand and compares the 16 and 32 px images of
 * the three glyphs pixel by pixel. The other tests copy the probe and a chosen set of glyphs into
 * a temporary folder and run it. Each reads the probe's one line of stdout, which gives a 0 or 1
 * per glyph, and its stderr, which holds the log lines.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Order is armed, triggered, error; the tests pick glyphs by index.
const char* const glyphNames[] = {"tray_armed.ico", "tray_triggered.ico", "tray_error.ico"};

// The resources folder sits beside the folder that holds the test binaries.
fs::path shippedResources() { return quorin::test::testBinaryDir().parent_path() / "resources"; }

// The search resumes one character after each hit, so overlapping matches are counted too.
std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// Little-endian read; the top byte is widened to 32 bits before its shift so it never lands in the
// sign bit of int.
std::uint32_t read32(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint8_t>(bytes[at]) | static_cast<std::uint8_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint8_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 3])) << 24;
}

std::uint16_t read16(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) | static_cast<std::uint8_t>(bytes[at + 1]) << 8);
}

// Premultiplied BGRA pixels of the image of the given size, top row last as stored.
std::vector<std::array<int, 3>> pixelsOf(const std::string& ico, int size) {
    // ICO layout: the image count is at byte 4, with 16-byte directory entries from byte 6. In
    // each entry, byte 0 is the width, bytes 6-7 the bit count and bytes 12-15 the data offset.
    const int count = read16(ico, 4);
    for (int i = 0; i < count; ++i) {
        const std::size_t entry = 6 + 16 * static_cast<std::size_t>(i);
        if (static_cast<std::uint8_t>(ico[entry]) != size) continue;
        EXPECT_EQ(read16(ico, entry + 6), 32) << "32 bits per pixel";
        const std::size_t offset = read32(ico, entry + 12);
        // The image data opens with a bitmap header whose first 4 bytes give its own size, so the
        // pixels follow right after it.
        const std::size_t pixels = offset + read32(ico, offset);
        std::vector<std::array<int, 3>> out;
        for (int p = 0; p < size * size; ++p) {
            const std::size_t at = pixels + 4 * static_cast<std::size_t>(p);
            const int alpha = static_cast<std::uint8_t>(ico[at + 3]);
            // Scaling by alpha makes transparent pixels compare as black whatever colour they
            // store, e.g. 200 at alpha 128 gives 200*128/255 = 100.
            out.push_back({static_cast<std::uint8_t>(ico[at]) * alpha / 255,
                           static_cast<std::uint8_t>(ico[at + 1]) * alpha / 255,
                           static_cast<std::uint8_t>(ico[at + 2]) * alpha / 255});
        }
        return out;
    }
    // Fails the test but returns an empty vector, which the caller's size assertion then stops on.
    ADD_FAILURE() << "no " << size << " px image";
    return {};
}

TEST(TrayFilesTest, ThreeGlyphsThatDifferAtBothSizes) {
    for (int size : {16, 32}) {
        SCOPED_TRACE(size);
        std::vector<std::vector<std::array<int, 3>>> images;
        for (const char* name : glyphNames) {
            images.push_back(pixelsOf(quorin::test::readFile(shippedResources() / name), size));
            ASSERT_EQ(images.back().size(), static_cast<std::size_t>(size * size)) << name;
        }
        for (std::size_t a = 0; a < images.size(); ++a) {
            for (std::size_t b = a + 1; b < images.size(); ++b) {
                // Sum of absolute channel differences over every pixel, divided below by the pixel
                // count.
                long difference = 0;
                for (std::size_t p = 0; p < images[a].size(); ++p) {
                    for (int c = 0; c < 3; ++c) difference += std::abs(images[a][p][c] - images[b][p][c]);
                }
                // At least a third of the pixels differ by a whole colour channel on average.
                EXPECT_GT(difference / static_cast<long>(images[a].size()), 85)
                    << glyphNames[a] << " and " << glyphNames[b] << " look alike";
            }
        }
    }
}

struct Probe {
    std::string output;
    std::string log;
};

// copy_file reports an error if the probe is already there, so each call needs a fresh folder.
Probe runProbeIn(const fs::path& folder, const std::vector<const char*>& icons,
                 const std::vector<std::wstring>& arguments = {}) {
    fs::create_directories(folder / "resources");
    fs::copy_file(quorin::test::testBinaryDir() / "tray_probe.exe", folder / "tray_probe.exe");
    for (const char* icon : icons) fs::copy_file(shippedResources() / icon, folder / "resources" / icon);
    const quorin::test::ProcessResult result =
        quorin::test::runProcess(folder / "tray_probe.exe", arguments);
    EXPECT_TRUE(result.started) << result.standardError;
    // Exit code 0 is expected even when icons fail; failures show only in the output and the log.
    EXPECT_EQ(result.exitCode, 0u);
    std::string output = result.standardOutput;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    return {output, result.standardError};
}

TEST(TrayFilesTest, AllGlyphsLoadFromBesideTheExecutable) {
    quorin::test::TempDir dir;
    const Probe probe = runProbeIn(dir.path(), {glyphNames[0], glyphNames[1], glyphNames[2]});
    EXPECT_EQ(probe.output, "armed=1 triggered=1 error=1");
    EXPECT_EQ(probe.log.find("initTrayIcons"), std::string::npos) << probe.log;
}

TEST(TrayFilesTest, MissingGlyphsAreReportedOneByOne) {
    quorin::test::TempDir dir;
    const Probe probe = runProbeIn(dir.path(), {glyphNames[1]});
    // Only the triggered glyph is present, so armed and error each log a LoadImageW failure. The
    // summary prints the one loaded handle in hex and the others as 0.
    EXPECT_EQ(probe.output, "armed=0 triggered=1 error=0");
    EXPECT_EQ(occurrences(probe.log, "[WARN] initTrayIcons: LoadImageW failed (GLE="), 2u) << probe.log;
    EXPECT_NE(probe.log.find("[WARN] initTrayIcons: partial load (armed=0, triggered=0x"),
              std::string::npos)
        << probe.log;
    EXPECT_NE(probe.log.find(", error=0)"), std::string::npos) << probe.log;
}

// Wine starts no program from a folder past MAX_PATH, so the probe, started in a short folder,
// names its module as if it lay in the long one, where the glyphs are. The whole folder is found
// and every glyph's path is made; Wine's LoadImageW then opens no file past MAX_PATH (in either
// form), so under Wine each glyph fails there, not before.
TEST(TrayFilesTest, AFolderPastMaxPathIsFoundAndEveryGlyphLookedFor) {
    quorin::test::TempDir dir;
    // The two 120-character parts alone exceed MAX_PATH, which is 260.
    const fs::path longFolder = dir.path() / std::wstring(120, L'a') / std::wstring(120, L'b') / L"quorin";
    ASSERT_GT((longFolder / L"tray_probe.exe").native().size(), static_cast<std::size_t>(MAX_PATH));
    fs::create_directories(longFolder / "resources");
    for (const char* icon : glyphNames) fs::copy_file(shippedResources() / icon, longFolder / "resources" / icon);
    const Probe probe = runProbeIn(dir.path() / "start", {}, {L"--module-folder", longFolder.native()});
    EXPECT_EQ(probe.log.find("GetModuleFileNameW"), std::string::npos) << probe.log;
    EXPECT_EQ(probe.log.find("PathCombineW"), std::string::npos) << probe.log;
    // Either all three glyphs load or none do. A mix fails, and with none loaded all three loads
    // must have logged a failure.
    if (probe.output != "armed=1 triggered=1 error=1") {
        EXPECT_EQ(probe.output, "armed=0 triggered=0 error=0");
        EXPECT_EQ(occurrences(probe.log, "[WARN] initTrayIcons: LoadImageW failed"), 3u) << probe.log;
    }
}

TEST(TrayFilesTest, AnExecutablePathTheSystemCannotTellLoadsNothing) {
    quorin::test::TempDir dir;
    // The flag makes the probe's module-path lookup fail even though all three glyphs are present.
    const Probe probe = runProbeIn(dir.path(), {glyphNames[0], glyphNames[1], glyphNames[2]}, {L"--no-module-path"});
    EXPECT_EQ(probe.output, "armed=0 triggered=0 error=0");
    EXPECT_NE(probe.log.find("[WARN] initTrayIcons: GetModuleFileNameW failed (GLE="), std::string::npos)
        << probe.log;
    EXPECT_EQ(probe.log.find("LoadImageW"), std::string::npos) << "no icon is looked for without a folder";
}

}  // namespace
