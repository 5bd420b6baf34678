// Sleeps (at most the seconds given, an hour by default) so that the Wine server stays up between the
// test processes; each process start then costs a fraction of a second instead of seconds.
//
// It also asks for the desktop window first. Wine starts its desktop process (explorer.exe) for the
// first process that needs one, and that process inherits the starter's output handles: started by a
// test, it would keep ctest's output pipe open after the test ends, and ctest would wait for it.
// Started here, from a script with its output sent nowhere, it holds nothing of ctest's.
#include <cstdlib>

#include <windows.h>

int main(int argc, char** argv) {
    const long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 3600;
    GetDesktopWindow();
    Sleep(static_cast<DWORD>(seconds) * 1000);
    return 0;
}
