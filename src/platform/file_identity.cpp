/*
 * Reads a path's device, inode, size and times through stat, and the wall clock, as nanoseconds
 * since the epoch so that they compare directly.
 */
#include "platform/file_identity.h"

#include <sys/stat.h>
#include <time.h>

namespace {

// 2 s and 5 ns give 2000000005.
int64_t Nanoseconds(const timespec &t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

} // namespace

bool GetFileIdentity(const std::string &path, TFileIdentity &identity)
{
    struct stat status;
    if (::stat(path.c_str(), &status) != 0)
        return false;
    identity.Device = status.st_dev;
    identity.Inode = status.st_ino;
    identity.Size = status.st_size;
    identity.Modified = Nanoseconds(status.st_mtim);
    identity.Changed = Nanoseconds(status.st_ctim);
    return true;
}

int64_t FileClockNow()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return Nanoseconds(now);
}
