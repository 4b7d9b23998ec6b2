#pragma once

#include <cstddef>
#include <functional>
#include <string>

// Durable replacement of a file's contents. `write` puts the new contents into the descriptor it
// is given and answers whether every write succeeded; it may be called more than once, each
// time on a fresh, empty file. The old file is never destroyed on the way: the new contents go
// to a temporary file in the same folder, which is flushed and then takes the old file's place,
// with the old file's permissions. A path that is a symbolic link replaces the file it names.
// Throws EFCreateError (with the path as given) when the file cannot be created, and
// EWriteError when writing falls short; the old file stays as it was then, and no temporary
// file remains.
using FileWriter = std::function<bool(int fd)>;
void ReplaceFile(const std::string &path, const FileWriter &write);
// Writes all the bytes, retrying after interruptions; false when the file took fewer.
bool WriteAll(int fd, const void *data, size_t size);
