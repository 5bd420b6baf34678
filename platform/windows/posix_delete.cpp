#include "platform/windows/posix_delete.h"

#include <windows.h>

namespace quorin::platform {

namespace {

// mingw leaves this class out (with FileRenameInfoEx) unless _WIN32_WINNT is at least 0x0A000002,
// an NTDDI value that no _WIN32_WINNT reaches, and then numbers the classes after them two too low;
// the value is Windows's own, the one after FileIdExtdDirectoryRestartInfo.
static_assert(FileIdExtdDirectoryRestartInfo == 20);
constexpr auto fileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

}  // namespace

bool markForPosixDelete(void* fileHandle) {
    FILE_DISPOSITION_INFO_EX posix{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS};
    return SetFileInformationByHandle(fileHandle, fileDispositionInfoEx, &posix, sizeof posix) != FALSE;
}

}  // namespace quorin::platform
