// The rotating file sink: one open, append and close per line, rotation at 5 MiB into .1 to .5.
#include "logging/logger.h"
#include "logging/static_mutex.h"

#include <cstdio>
#include <fstream>
#include <mutex>
#include <system_error>

#include <windows.h>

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
    // A rotation runs the steps 4, 3, 2 and 1, each moving .i to .i+1, and then step 0, which moves
    // the active file to .1. Step 4 drops the oldest file: the move of .4 replaces .5, or, without a
    // .4, .5 is removed. No other step replaces anything.
    static constexpr int firstStep = keptOlderFiles - 1;

    std::filesystem::path gen(int i) const {
        if (i == 0) return path;
        std::filesystem::path rotated = path;
        rotated += L"." + std::to_wstring(i);
        return rotated;
    }

    static bool exists(const std::filesystem::path& file) {
        std::error_code ec;
        return std::filesystem::exists(file, ec);
    }

    // False, with the Windows error code, when the step's move failed.
    bool runStep(int step, unsigned long& errorCode) const {
        if (step > 0 && !exists(gen(step))) {
            if (step == firstStep) {
                std::error_code ignored;
                std::filesystem::remove(gen(keptOlderFiles), ignored);
            }
            return true;
        }
        const DWORD flags = step == firstStep ? MOVEFILE_REPLACE_EXISTING : 0;
        if (MoveFileExW(gen(step).c_str(), gen(step + 1).c_str(), flags)) return true;
        errorCode = GetLastError();
        return false;
    }

    void warnOnce(int step, unsigned long errorCode) {
        if (rotationWarned) return;
        rotationWarned = true;
        if (step == 0) {
            std::fprintf(stderr,
                         "[quorin-log-rotation] MoveFileExW(active -> .1) failed (GetLastError=%lu); log will continue "
                         "at oversize. (one-shot warning)\n",
                         errorCode);
            return;
        }
        std::fprintf(stderr,
                     "[quorin-log-rotation] MoveFileExW(%ls -> %ls) failed (GetLastError=%lu); log will continue at "
                     "oversize. (one-shot warning)\n",
                     gen(step).c_str(), gen(step + 1).c_str(), errorCode);
    }

    // Started over at every line while a file was held open, a rotation would drop one more old
    // file each time and shift the others over the gap the failed step left. A failed attempt is
    // resumed at its failed step instead, and nothing else moves until that step gets through.
    void rotate() {
        int step = resumeStep;
        // The failed step's target is the gap the attempt left; filled since (by another instance
        // of the client, say), the files no longer stand as the attempt left them: start over.
        if (step != firstStep && exists(gen(step + 1))) step = firstStep;
        for (; step >= 0; --step) {
            unsigned long errorCode = 0;
            if (!runStep(step, errorCode)) {
                resumeStep = step;
                warnOnce(step, errorCode);
                return;
            }
        }
        resumeStep = firstStep;
    }

    std::filesystem::path path;
    bool rotationWarned = false;
    int resumeStep = firstStep;
};

}  // namespace

std::shared_ptr<ILogSink> makeFileLogSink(std::filesystem::path path) {
    return std::make_shared<FileLogSink>(std::move(path));
}

}  // namespace quorin::common
