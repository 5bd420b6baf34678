// A mutex usable before dynamic initialisation: mingw's std::mutex (over winpthreads) has no
// constexpr constructor, so a global std::mutex could be locked by a logger running in another
// global's initialiser before its own constructor had run. An SRW lock is constant-initialised.
#pragma once

#include <windows.h>

namespace quorin::common {

class StaticMutex {
public:
    constexpr StaticMutex() = default;
    StaticMutex(const StaticMutex&) = delete;
    StaticMutex& operator=(const StaticMutex&) = delete;

    void lock() { AcquireSRWLockExclusive(&srw); }
    void unlock() { ReleaseSRWLockExclusive(&srw); }

private:
    SRWLOCK srw = SRWLOCK_INIT;
};

}  // namespace quorin::common
