// A process that only waits, for tests that look for a running executable by its name.
#include <windows.h>

int main() {
    Sleep(30000);
    return 0;
}
