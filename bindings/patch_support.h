// File helpers shared by the patcher's operations.
#pragma once

#include "bindings/bindings_patcher.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

namespace quorin::bindings {

inline constexpr const char* kTemporarySuffix = ".quorin_tmp";

// SteamVR's own files are a few KiB; a file far larger is no SteamVR file, and parsing it would
// cost memory in proportion. The patcher writes nothing larger either: every file it wrote must
// read back on the next run.
inline constexpr std::size_t kMaxJsonFileMiB = 16;
inline constexpr std::size_t kMaxJsonFileBytes = kMaxJsonFileMiB * 1024 * 1024;

// Never throws; a failing test counts as absent.
bool pathExists(const std::filesystem::path& path);

// Reads one JSON value from the file; whatever follows it is ignored. A file that does not open
// reads as empty input. Throws on every failure, a file above 16 MiB or a document nested deeper
// than 512 levels included.
nlohmann::json readJsonFile(const std::filesystem::path& path);

// The text writeJsonAtomically writes for the document; nullopt, after the reason was logged with
// the target's path, when the document cannot be dumped or its text would exceed the read limit.
std::optional<std::string> jsonTextForWriting(const std::filesystem::path& target, const nlohmann::json& document,
                                              const PatchLogFn& log);

// The second half of writeJsonAtomically: writes the text beside the target, flushes it to the disk
// and renames it over the target with write-through.
bool writeTextAtomically(const std::filesystem::path& target, const std::string& text, const PatchLogFn& log);

// The same path with the suffix appended to its file name.
std::filesystem::path withSuffix(const std::filesystem::path& path, const char* suffix);

std::filesystem::path pathFromUtf8(const std::string& text);

// Copies the file to the destination's temporary, flushes it to the disk, then renames that into
// place with write-through, so the destination holds either its previous content or the whole copy,
// also after a power cut. Without replaceExisting an
// existing destination makes it fail.
std::error_code copyFileAtomically(const std::filesystem::path& from, const std::filesystem::path& to,
                                   bool replaceExisting);

}  // namespace quorin::bindings
