// Files and folders: the operating-system services the image loader and the plug-in wrapper
// use, under the names their code calls them by, and the last-error value every platform
// function records its failures in.
//
// Every function that can fail records a code in the calling thread's last-error value, which
// GetLastError reads. The codes are errno values:
//   - a directory that cannot be searched, a file that cannot be opened: the errno of the
//     failed call (ENOENT, EACCES, ...); a file that is not a regular file: EISDIR for a
//     directory, EINVAL for anything else;
//   - a module that does not load: ENOENT when the file is missing, otherwise ENOEXEC;
//   - an export that a module lacks: ENOENT;
//   - a handle that is not a memory block the program holds: EINVAL.
// A call that succeeds leaves the code as it was, so a caller can make several calls and then
// read the code of the one that failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>


using HFILE = int;

inline constexpr HFILE HFILE_ERROR = -1;
// Open modes of _lopen. Only reading is offered; other openers are never locked out on Linux.
inline constexpr int OF_READ = 0x00;
inline constexpr int OF_SHARE_DENY_NONE = 0x40;

uint32_t GetLastError();
void SetLastError(uint32_t code);

// The names (without the directory) of the regular files in dir, and of the symbolic links to
// regular files, that match the wildcard pattern: "*" stands for any run of characters, "?" for
// exactly one character, and ASCII letters match in either case. The names come sorted in byte
// order, so that the order does not depend on the file system. A directory that cannot be read
// gives an empty list and records the error.
std::vector<std::string> FindFiles(const std::string &dir, const std::string &pattern);
// The matching rule of FindFiles on its own, which the file list's mask uses too. "?" is one
// character, however many bytes its UTF-8 form takes.
bool MatchesWildcard(std::string_view name, std::string_view pattern);

// Opens a regular file for reading at its start; mode must allow reading (OF_READ, with any
// sharing flag). Returns a descriptor, or HFILE_ERROR with the error recorded. Named pipes and
// devices are refused rather than opened, since opening or reading them can wait for ever.
HFILE _lopen(const char *path, int mode);
// Moves the descriptor's read position to offset from the start (FILE_BEGIN), from the current
// position (FILE_CURRENT) or from the end (FILE_END). Returns the new position, or HFILE_ERROR
// with the error recorded.
inline constexpr int FILE_BEGIN = 0;
inline constexpr int FILE_CURRENT = 1;
inline constexpr int FILE_END = 2;
long _llseek(HFILE file, long offset, int origin);
// Closes the descriptor; returns 0, or HFILE_ERROR when it was not open.
HFILE _lclose(HFILE file);
// A descriptor, at offset 0, of an unnamed file holding a copy of the bytes and sealed against
// every change, for code that reads pictures through descriptors; HFILE_ERROR with the error
// recorded when none can be made. The file lives in memory and goes with its last descriptor.
HFILE MemoryFile(const void *bytes, size_t size);
// Reads up to size bytes from offset on without moving the read position, retrying after
// interruptions; it stops short only at the end of the file. Returns how many bytes were read,
// or -1 with the error recorded.
int64_t ReadFileAt(HFILE file, void *dest, size_t size, uint64_t offset);
// The length of an open file in bytes; false, with the error recorded, when it cannot be told.
bool GetOpenFileSize(HFILE file, uint64_t &size);

// What a path names, following symbolic links. Missing covers every path that cannot be
// examined, a folder without search permission on the way included.
enum class TPathKind { Missing, Directory, RegularFile, Other };
TPathKind GetPathKind(const std::string &path);



// Writes all the bytes, retrying after interruptions; false when the file took fewer.
bool WriteAll(int fd, const void *data, size_t size);

// Makes the folder and every missing folder above it, each readable by the user alone, since
// the state folder's contents are the user's pictures and saves. True when the folder exists.
bool MakePrivateFolders(const std::string &path);
// Makes the names just made or changed in a folder durable ("" is the current folder); a folder
// that cannot be synced changes nothing already done.
void SyncFolder(const std::string &folder);
