// A file held open by a second process (file_holder.exe), for tests of what the code does while
// another program has one of its files open.
#pragma once

#include <filesystem>
#include <string>

namespace quorin::test {

class FileHeldByAnotherProcess {
public:
    enum class Sharing {
        // Others may read and append, but may neither rename nor remove the file: a tail-style
        // log viewer.
        ReadWrite,
        // Others cannot open the file at all.
        None,
    };

    // Returns once the other process has the file open, or has failed to open it (held() false,
    // failure() says why).
    explicit FileHeldByAnotherProcess(const std::filesystem::path& file, Sharing sharing = Sharing::ReadWrite);
    ~FileHeldByAnotherProcess();
    FileHeldByAnotherProcess(const FileHeldByAnotherProcess&) = delete;
    FileHeldByAnotherProcess& operator=(const FileHeldByAnotherProcess&) = delete;

    bool held() const { return isHeld; }
    const std::string& failure() const { return failureText; }
    // The other process closes the file and ends; returns once it has.
    void release();

private:
    void* process = nullptr;
    void* input = nullptr;
    bool isHeld = false;
    std::string failureText;
};

}  // namespace quorin::test
