// File helpers shared by the patcher's operations.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

namespace quorin::bindings {

inline constexpr const char* kTemporarySuffix = ".quorin_tmp";

// Never throws; a failing test counts as absent.
bool pathExists(const std::filesystem::path& path);

// Reads one JSON value from the file; whatever follows it is ignored. A file that does not open
// reads as empty input. Throws on every failure, a file above 16 MiB or a document nested deeper
// than 512 levels included.
nlohmann::json readJsonFile(const std::filesystem::path& path);

// The same path with the suffix appended to its file name.
std::filesystem::path withSuffix(const std::filesystem::path& path, const char* suffix);

std::filesystem::path pathFromUtf8(const std::string& text);

// Copies the file to the destination's temporary, then renames that into place, so the
// destination holds either its previous content or the whole copy. Without replaceExisting an
// existing destination makes it fail.
std::error_code copyFileAtomically(const std::filesystem::path& from, const std::filesystem::path& to,
                                   bool replaceExisting);

}  // namespace quorin::bindings
