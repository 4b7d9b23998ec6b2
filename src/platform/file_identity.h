// Which file a path names and when it last changed, as the file system reports it. Two readings
// that compare equal name the same file with the same contents, unless the file was changed
// within the file system's timestamp granularity of the earlier reading (see Settled).
#pragma once

#include <cstdint>
#include <string>

struct TFileIdentity {
    uint64_t Device = 0;
    uint64_t Inode = 0;
    int64_t Size = 0;
    // Modification and status-change times in nanoseconds since the epoch.
    int64_t Modified = 0;
    int64_t Changed = 0;

    bool operator==(const TFileIdentity &) const = default;
};

// Reads the identity of the file the path names, following symbolic links. False when the path
// cannot be examined (missing, no search permission on a folder, ...).
bool GetFileIdentity(const std::string &path, TFileIdentity &identity);

// The wall-clock time in nanoseconds since the epoch, on the clock file times are taken from.
int64_t FileClockNow();
