/*
 * Each TempDir becomes a new, uniquely named folder under the system temporary folder, and the
 * folder goes away with its contents when the object does; readFile and writeFile move whole files
 * byte for byte.
 */
#include "tests/support/temp_dir.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <windows.h>

namespace quorin::test {

TempDir::TempDir() {
    // Names join the process id with a counter shared by the whole process, so parallel test
    // processes don't collide. When a name is already taken, the next one is tried, up to 100
    // times.
    static std::atomic<unsigned> counter{0};
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / (L"quorin-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                 std::to_wstring(counter++));
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec)) {
            // An absolute, canonical path: some Windows calls (ReplaceFileW under Wine) refuse relative ones.
            root = std::filesystem::absolute(candidate);
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal, such as a file still open, from throwing out
    // of a destructor.
    std::filesystem::remove_all(root, ec);
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    // A file that cannot be opened reads as an empty string.
    bytes << in.rdbuf();
    return bytes.str();
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace quorin::test
