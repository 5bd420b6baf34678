// The rotating file sink: one open, append and close per line, rotation at 5 MiB into .1 to .5.
#include "logging/logger.h"
#include "logging/static_mutex.h"

#include <cstdio>
#include <fstream>
#include <mutex>
#include <system_error>

namespace quorin::common {

namespace {

constexpr std::uintmax_t rotationThresholdBytes = 5 * 1024 * 1024;
constexpr int keptOlderFiles = 5;

constinit StaticMutex fileSinkMutex;

class FileLogSink final : public ILogSink {
public:
    explicit FileLogSink(std::filesystem::path path) : path(std::move(path)) {
        if (!this->path.parent_path().empty()) {
            std::error_code ec;
            std::filesystem::create_directories(this->path.parent_path(), ec);
        }
    }

    void write(LogLevel level, std::string_view message) override {
        std::lock_guard lock(fileSinkMutex);
        const std::string line = formatLogLine(level, message);
        std::ofstream f(path, std::ios::out | std::ios::app | std::ios::binary);
        if (!f.is_open()) return;
        f << line << '\n';
        f.flush();
        f.close();

        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        if (!ec && size >= rotationThresholdBytes) rotate();
    }

private:
    std::filesystem::path gen(int i) const {
        if (i == 0) return path;
        std::filesystem::path rotated = path;
        rotated += L"." + std::to_wstring(i);
        return rotated;
    }

    static bool moveReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
        return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    }

    void rotate() {
        std::error_code ec;
        std::filesystem::remove(gen(keptOlderFiles), ec);
        for (int i = keptOlderFiles - 1; i >= 1; --i) {
            const auto from = gen(i);
            if (!std::filesystem::exists(from, ec)) continue;
            const auto to = gen(i + 1);
            if (!moveReplacing(from, to)) {
                if (!rotationWarned) {
                    rotationWarned = true;
                    const unsigned long code = GetLastError();
                    std::fprintf(stderr,
                                 "[quorin-log-rotation] MoveFileExW(%ls -> %ls) failed (GetLastError=%lu); log will "
                                 "continue at oversize. (one-shot warning)\n",
                                 from.c_str(), to.c_str(), code);
                }
                return;
            }
        }
        if (!moveReplacing(gen(0), gen(1)) && !rotationWarned) {
            rotationWarned = true;
            const unsigned long code = GetLastError();
            std::fprintf(stderr,
                         "[quorin-log-rotation] MoveFileExW(active -> .1) failed (GetLastError=%lu); log will continue "
                         "at oversize. (one-shot warning)\n",
                         code);
        }
    }

    std::filesystem::path path;
    bool rotationWarned = false;
};

}  // namespace

std::shared_ptr<ILogSink> makeFileLogSink(std::filesystem::path path) {
    return std::make_shared<FileLogSink>(std::move(path));
}

}  // namespace quorin::common
