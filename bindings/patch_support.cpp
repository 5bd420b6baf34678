#include "bindings/bindings_patcher.h"
#include "bindings/patch_support.h"
#include "logging/path_text.h"
#include "platform/windows/durable_file.h"
#include "platform/windows/text_conversion.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

namespace quorin::bindings {

namespace {

namespace fs = std::filesystem;

constexpr DWORD kEnvironmentBufferUnits = 260;
constexpr std::size_t kMessageBufferBytes = 1024;
// Far deeper than any SteamVR document; writing a document back recurses once per level, and a
// hostile file nested a few hundred thousand levels deep would overflow the stack there.
constexpr std::size_t kMaxNestingDepth = 512;

// The file's bytes; empty when it does not open, as a stream that does not open reads as empty.
std::string readBoundedFile(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    std::string bytes;
    char chunk[64 * 1024];
    while (stream.read(chunk, sizeof chunk) || stream.gcount() > 0) {
        bytes.append(chunk, static_cast<std::size_t>(stream.gcount()));
        if (bytes.size() > kMaxJsonFileBytes) {
            throw std::runtime_error("file is larger than " + std::to_string(kMaxJsonFileMiB) + " MiB");
        }
    }
    return bytes;
}

// Builds the document as the library's own parser does, but stops at the first level past the
// limit: built whole and measured afterwards, a file of a few million "[" took gigabytes first.
class BoundedDocumentBuilder final : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit BoundedDocumentBuilder(nlohmann::json& root) : root(root) {}

    bool null() override { return add(nullptr); }
    bool boolean(bool value) override { return add(value); }
    bool number_integer(number_integer_t value) override { return add(value); }
    bool number_unsigned(number_unsigned_t value) override { return add(value); }
    bool number_float(number_float_t value, const string_t& /*text*/) override { return add(value); }
    bool string(string_t& value) override { return add(std::move(value)); }
    bool binary(binary_t& value) override { return add(nlohmann::json::binary(std::move(value))); }
    bool start_object(std::size_t /*elements*/) override { return open(nlohmann::json::object()); }
    bool key(string_t& name) override {
        pendingKey = std::move(name);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t /*elements*/) override { return open(nlohmann::json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t /*position*/, const std::string& /*lastToken*/,
                     const nlohmann::json::exception& ex) override {
        failure = ex.what();
        return false;
    }

    const std::string& failureText() const { return failure; }

private:
    // Where the value lands: the root, the member of the pending key, or the end of the array.
    nlohmann::json& place(nlohmann::json value) {
        if (openContainers.empty()) {
            root = std::move(value);
            return root;
        }
        nlohmann::json& container = *openContainers.back();
        if (container.is_object()) {
            return container[pendingKey] = std::move(value);
        }
        container.push_back(std::move(value));
        return container.back();
    }
    bool add(nlohmann::json value) {
        place(std::move(value));
        return true;
    }
    bool open(nlohmann::json container) {
        if (openContainers.size() >= kMaxNestingDepth) {
            failure = "JSON nested deeper than " + std::to_string(kMaxNestingDepth) + " levels";
            return false;
        }
        // A container's address stays put while it is open: its parent grows only once it closes.
        openContainers.push_back(&place(std::move(container)));
        return true;
    }
    bool close() {
        openContainers.pop_back();
        return true;
    }

    nlohmann::json& root;
    std::vector<nlohmann::json*> openContainers;
    string_t pendingKey;
    std::string failure;
};

// Keeps what is written up to the limit and fails the write that would pass it: a document read
// within the limit can be indented into gigabytes, which must not be built before it is refused.
class BoundedTextBuffer final : public std::streambuf {
public:
    explicit BoundedTextBuffer(std::size_t limit) : limit(limit) {}

    bool overflowed() const { return limitPassed; }
    std::string takeText() { return std::move(text); }

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        const auto bytes = static_cast<std::size_t>(count);
        if (bytes > limit - text.size()) {
            limitPassed = true;
            return 0;
        }
        text.append(data, bytes);
        return count;
    }
    int_type overflow(int_type character) override {
        if (traits_type::eq_int_type(character, traits_type::eof())) {
            return traits_type::not_eof(character);
        }
        const char byte = traits_type::to_char_type(character);
        return xsputn(&byte, 1) == 1 ? character : traits_type::eof();
    }

private:
    std::size_t limit;
    std::string text;
    bool limitPassed = false;
};

bool carriesMarker(const nlohmann::json& document, const char* marker) {
    if (!document.is_object()) {
        return false;
    }
    const auto found = document.find(marker);
    return found != document.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

void formatAndLog(const PatchLogFn& log, const char* format, ...) {
    if (!log) {
        return;
    }
    char buffer[kMessageBufferBytes] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // Without the C99 printf of mingw, msvcrt's vsnprintf leaves a cut message unterminated.
    buffer[sizeof buffer - 1] = '\0';
    log(buffer);
}

bool pathExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec) && !ec;
}

nlohmann::json readJsonFile(const fs::path& path) {
    const std::string bytes = readBoundedFile(path);
    nlohmann::json document;
    BoundedDocumentBuilder builder(document);
    // Not strict: whatever follows the first complete value is ignored.
    if (!nlohmann::json::sax_parse(bytes, &builder, nlohmann::json::input_format_t::json, false)) {
        throw std::runtime_error(builder.failureText());
    }
    return document;
}

fs::path withSuffix(const fs::path& path, const char* suffix) {
    fs::path result = path;
    result += suffix;
    return result;
}

fs::path pathFromUtf8(const std::string& text) {
    std::wstring wide;
    if (!platform::utf8ToWide(text, wide)) {
        throw std::runtime_error("path text cannot be converted to UTF-16");
    }
    return fs::path(wide);
}

std::error_code copyFileAtomically(const fs::path& from, const fs::path& to, bool replaceExisting) {
    const platform::DurableFileResult copied =
        platform::copyFileDurably(from, to, withSuffix(to, kTemporarySuffix), replaceExisting);
    if (copied.ok()) {
        return {};
    }
    return {static_cast<int>(copied.error), std::system_category()};
}

fs::path resolveSteamVrConfigDir(PatchLogFn log) {
    wchar_t localAppData[kEnvironmentBufferUnits];
    const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", localAppData, kEnvironmentBufferUnits);
    if (length == 0 || length >= kEnvironmentBufferUnits) {
        formatAndLog(log, "Quorin[patch]: LOCALAPPDATA not set or too long; cannot resolve SteamVR path\n");
        return {};
    }
    const fs::path pathsFile = fs::path(std::wstring(localAppData, length)) / "openvr" / "openvrpaths.vrpath";
    if (!pathExists(pathsFile)) {
        formatAndLog(log, "Quorin[patch]: openvrpaths.vrpath not found at %s\n", common::pathToUtf8(pathsFile).c_str());
        return {};
    }
    try {
        const nlohmann::json document = readJsonFile(pathsFile);
        const auto runtimes = document.is_object() ? document.find("runtime") : document.end();
        if (runtimes != document.end() && runtimes->is_array() && !runtimes->empty()) {
            const std::string runtime = runtimes->front().get<std::string>();
            // Windows would cut the path at the NUL and so reach a different file than the one named.
            if (runtime.find('\0') != std::string::npos) {
                throw std::runtime_error("runtime entry contains a NUL character");
            }
            // A relative entry would send the patch into whatever the current folder is.
            const fs::path runtimeFolder = pathFromUtf8(runtime);
            if (runtimeFolder.is_absolute()) {
                return runtimeFolder / "resources" / "config";
            }
        }
    } catch (const std::exception& e) {
        formatAndLog(log, "Quorin[patch]: failed to parse openvrpaths.vrpath: %s\n", e.what());
        return {};
    }
    formatAndLog(log, "Quorin[patch]: openvrpaths.vrpath has no runtime entries\n");
    return {};
}

std::optional<std::string> jsonTextForWriting(const fs::path& target, const nlohmann::json& document,
                                              const PatchLogFn& log) {
    BoundedTextBuffer buffer(kMaxJsonFileBytes);
    std::ostream stream(&buffer);
    stream.exceptions(std::ios::badbit);
    try {
        // The stream's form of dump(4, ' ', false, strict): non-ASCII written as UTF-8, invalid UTF-8 refused.
        stream << std::setw(4) << document;
    } catch (const std::exception& e) {
        if (buffer.overflowed()) {
            // Every later run, the restore included, would refuse to read the file back.
            formatAndLog(log, "Quorin[patch]: %s would be larger than %s MiB once written, too large to read back -- "
                         "not writing it\n",
                         common::pathToUtf8(target).c_str(), std::to_string(kMaxJsonFileMiB).c_str());
        } else {
            formatAndLog(log, "Quorin[patch]: tmp write failed for %s: %s\n", common::pathToUtf8(target).c_str(),
                         e.what());
        }
        return std::nullopt;
    }
    return buffer.takeText();
}

bool writeJsonAtomically(const fs::path& target, const nlohmann::json& document, PatchLogFn log) {
    const std::optional<std::string> text = jsonTextForWriting(target, document, log);
    return text && writeTextAtomically(target, *text, log);
}

bool writeTextAtomically(const fs::path& target, const std::string& text, const PatchLogFn& log) {
    const platform::DurableFileResult written =
        platform::writeFileDurably(target, withSuffix(target, kTemporarySuffix), text,
                                   platform::ReplaceMethod::MoveWriteThrough);
    if (written.ok()) {
        return true;
    }
    const std::string reason = std::system_category().message(static_cast<int>(written.error));
    if (written.failedStep == platform::DurableFileStep::MoveToTarget) {
        formatAndLog(log, "Quorin[patch]: rename to %s failed: %s\n", common::pathToUtf8(target).c_str(),
                     reason.c_str());
    } else {
        formatAndLog(log, "Quorin[patch]: tmp write failed for %s: %s\n", common::pathToUtf8(target).c_str(),
                     reason.c_str());
    }
    return false;
}

bool hasCurrentMarker(const nlohmann::json& document) {
    return carriesMarker(document, kCurrentMarker);
}

bool hasLegacyMarker(const nlohmann::json& document) {
    return carriesMarker(document, kLegacyMarker);
}

}  // namespace quorin::bindings
