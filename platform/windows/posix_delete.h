// Deleting an open file so that its name goes at once, not when the last program holding it lets go.
#pragma once

namespace quorin::platform {

// Marks the file, open with DELETE access, for deletion with POSIX semantics: its name is freed when
// this handle closes, even while other handles that share delete stay open on it (NTFS, Windows 10
// 1607 and later). False, with the reason in GetLastError, where the system refuses it; the older
// delete then leaves the name behind until every such handle has closed.
bool markForPosixDelete(void* fileHandle);

}  // namespace quorin::platform
