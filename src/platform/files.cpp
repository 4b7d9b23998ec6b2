#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "platform/text.h"

namespace {

thread_local uint32_t lastError = 0;

void RecordErrno() { SetLastError(static_cast<uint32_t>(errno)); }

// The length of the UTF-8 character starting at name[i]. A stray continuation byte counts as a
// character of its own, so that every name can be walked whatever its bytes.
size_t CharLength(std::string_view name, size_t i)
{
    size_t n = 1;
    while (i + n < name.size() && (static_cast<unsigned char>(name[i + n]) & 0xC0) == 0x80)
        ++n;
    return n;
}

// Closes a directory stream on every way out of FindFiles.
struct DirCloser {
    void operator()(DIR *dir) const { ::closedir(dir); }
};



} // namespace

uint32_t GetLastError() { return lastError; }

void SetLastError(uint32_t code) { lastError = code; }

bool MatchesWildcard(std::string_view name, std::string_view pattern)
{
    // Greedy matching that returns to the last "*" on a mismatch: only the last star ever needs
    // revisiting, so the time stays proportional to name length times pattern length.
    size_t n = 0, p = 0;
    size_t starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size() && pattern[p] == '?') {
            n += CharLength(name, n);
            ++p;
        } else if (p < pattern.size() && UpperCase(pattern[p]) == UpperCase(name[n])) {
            ++n;
            ++p;
        } else if (starP != std::string_view::npos) {
            starN += CharLength(name, starN);
            n = starN;
            p = starP + 1;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

std::vector<std::string> FindFiles(const std::string &dir, const std::string &pattern)
{
    std::vector<std::string> names;
    std::unique_ptr<DIR, DirCloser> stream(::opendir(dir.c_str()));
    if (!stream) {
        RecordErrno();
        return names;
    }
    const int dirFd = ::dirfd(stream.get());
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(stream.get());
        if (!entry) {
            if (errno != 0)
                RecordErrno();
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || !MatchesWildcard(name, pattern))
            continue;
        // fstatat follows a symbolic link, so a link counts as the file it names and a link
        // that leads nowhere is left out.
        struct stat st;
        if (::fstatat(dirFd, entry->d_name, &st, 0) == 0 && S_ISREG(st.st_mode))
            names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

HFILE _lopen(const char *path, int mode)
{
    if (!path || (mode & 0x03) != OF_READ) {
        SetLastError(EINVAL);
        return HFILE_ERROR;
    }
    // O_NONBLOCK keeps the open itself from waiting for a writer on a named pipe; the file is
    // then checked to be a regular one before anybody reads from it.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        RecordErrno();
        return HFILE_ERROR;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        RecordErrno();
        ::close(fd);
        return HFILE_ERROR;
    }
    if (!S_ISREG(st.st_mode)) {
        SetLastError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        ::close(fd);
        return HFILE_ERROR;
    }
    // O_NONBLOCK stays set: it changes nothing for a regular file, and each stamp is spared
    // the two calls that would clear it.
    return fd;
}

long _llseek(HFILE file, long offset, int origin)
{
    static_assert(FILE_BEGIN == SEEK_SET && FILE_CURRENT == SEEK_CUR && FILE_END == SEEK_END);
    const off_t position = ::lseek(file, offset, origin);
    if (position < 0) {
        RecordErrno();
        return HFILE_ERROR;
    }
    return static_cast<long>(position);
}

HFILE _lclose(HFILE file)
{
    if (::close(file) != 0) {
        RecordErrno();
        return HFILE_ERROR;
    }
    return 0;
}

HFILE MemoryFile(const void *bytes, size_t size)
{
    const int fd = ::memfd_create("ketto-picture", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        RecordErrno();
        return HFILE_ERROR;
    }
    if (!WriteAll(fd, bytes, size) || ::lseek(fd, 0, SEEK_SET) != 0) {
        RecordErrno();
        ::close(fd);
        return HFILE_ERROR;
    }
    // Sealed, so that nothing given the descriptor can change the bytes it was handed.
    (void)::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
    return fd;
}

int64_t ReadFileAt(HFILE file, void *dest, size_t size, uint64_t offset)
{
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(file, static_cast<char *>(dest) + got, size - got,
                                  static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            RecordErrno();
            return -1;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(got);
}

bool GetOpenFileSize(HFILE file, uint64_t &size)
{
    struct stat st;
    if (::fstat(file, &st) != 0) {
        RecordErrno();
        return false;
    }
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

TPathKind GetPathKind(const std::string &path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return TPathKind::Missing;
    if (S_ISDIR(st.st_mode))
        return TPathKind::Directory;
    return S_ISREG(st.st_mode) ? TPathKind::RegularFile : TPathKind::Other;
}



bool WriteAll(int fd, const void *data, size_t size)
{
    const auto *bytes = static_cast<const uint8_t *>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool MakePrivateFolders(const std::string &path)
{
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at == path.size() || path[at] == '/') {
            const std::string level = path.substr(0, at);
            if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST)
                return false;
        }
    }
    struct stat status;
    return !path.empty() && ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

void SyncFolder(const std::string &folder)
{
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
}
