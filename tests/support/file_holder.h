// A file held open by a second process (file_holder.exe), or anything else another process can hold,
// for tests of what the code does while another program has it.
#pragma once

#include <filesystem>
#include <string>

namespace quorin::test {

// A second process that holds something (a file, a lock) until told to let go: it writes "held" to
// standard output once it has it (anything else says why not), and lets go and ends once its
// standard input reaches its end.
class HeldByAnotherProcess {
public:
    // Returns once the other process holds it, or has failed to (held() false, failure() says why).
    HeldByAnotherProcess(const std::filesystem::path& program, const std::wstring& arguments);
    ~HeldByAnotherProcess();
    HeldByAnotherProcess(const HeldByAnotherProcess&) = delete;
    HeldByAnotherProcess& operator=(const HeldByAnotherProcess&) = delete;

    bool held() const { return isHeld; }
    const std::string& failure() const { return failureText; }
    // The other process lets go and ends; returns once it has.
    void release();

private:
    void* process = nullptr;
    void* input = nullptr;
    bool isHeld = false;
    std::string failureText;
};

// A file held open by file_holder.exe.
class FileHeldByAnotherProcess : public HeldByAnotherProcess {
public:
    enum class Sharing {
        // Others may read and append, but may neither rename nor remove the file: a tail-style
        // log viewer.
        ReadWrite,
        // Others may also rename and remove it: a log follower, an antivirus scanner or the search
        // indexer.
        ReadWriteDelete,
        // Others cannot open the file at all.
        None,
    };

    explicit FileHeldByAnotherProcess(const std::filesystem::path& file, Sharing sharing = Sharing::ReadWrite);
};

}  // namespace quorin::test
