#include "platform/files.h"

#include <dirent.h>
#include <dlfcn.h>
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

#include "platform/replace_file.h"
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

// Copies `size` bytes from `address` in this process without touching them directly, so memory
// that is not mapped or may not be read gives false instead of a fault. The kernel does the
// reading; where process_vm_readv is not allowed, a write into a pipe does the same.
// The start of the heap's break area when ReadHeapDirectly was called, else 0.
std::atomic<uintptr_t> directHeapStart{0};

bool ReadOwnMemory(const void *address, void *copy, size_t size)
{
    // The break area is mapped whole from its start to the current break, so bytes within it can
    // be read without the kernel's help, which costs two system calls a block otherwise.
    if (const uintptr_t start = directHeapStart.load(std::memory_order_relaxed)) {
        const uintptr_t from = reinterpret_cast<uintptr_t>(address);
        const uintptr_t end = reinterpret_cast<uintptr_t>(::sbrk(0));
        if (from >= start && from <= end && size <= end - from) {
            std::memcpy(copy, address, size);
            return true;
        }
    }
    iovec local{copy, size};
    iovec remote{const_cast<void *>(address), size};
    const ssize_t n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    if (n >= 0 || (errno != ENOSYS && errno != EPERM))
        return n == static_cast<ssize_t>(size);
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        return false;
    const bool readable = ::write(pipe[1], address, size) == static_cast<ssize_t>(size) &&
                          ::read(pipe[0], copy, size) == static_cast<ssize_t>(size);
    ::close(pipe[0]);
    ::close(pipe[1]);
    return readable;
}

// The blocks the program holds: those a module handed over and AdoptBlock took, until
// GlobalFree frees them. The block functions act on these alone and refuse any other handle
// without reading a byte of it, so a handle that was never a block, or no longer is (freed, or
// handed over twice), is never freed. Blocks may be taken and freed on different threads.
std::mutex liveBlocksMutex;
std::unordered_set<HGLOBAL> liveBlocks;

bool IsLive(HGLOBAL handle)
{
    if (!handle)
        return false;
    const std::lock_guard lock(liveBlocksMutex);
    return liveBlocks.contains(handle);
}

// True when the address lies in the image of a loaded program or module: its code, or data
// such as a static buffer. No block is ever there, since blocks come from the heap.
bool InLoadedImage(const void *address)
{
    Dl_info info;
    return ::dladdr(address, &info) != 0;
}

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

HMODULE LoadLibraryA(const char *path)
{
    if (!path) {
        SetLastError(EINVAL);
        return nullptr;
    }
    HMODULE module = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        // dlopen reports only a text; the file's absence is the one cause worth telling apart.
        ::dlerror();
        if (::access(path, F_OK) != 0)
            RecordErrno();
        else
            SetLastError(ENOEXEC);
    }
    return module;
}

FARPROC GetProcAddress(HMODULE module, const char *name)
{
    if (!module || !name) {
        SetLastError(EINVAL);
        return nullptr;
    }
    ::dlerror();
    FARPROC address = ::dlsym(module, name);
    if (!address) {
        ::dlerror();
        SetLastError(ENOENT);
    }
    return address;
}

bool FreeLibrary(HMODULE module)
{
    if (!module || ::dlclose(module) != 0) {
        ::dlerror();
        SetLastError(EINVAL);
        return false;
    }
    return true;
}

void ReadHeapDirectly()
{
    // The kernel records where the break area began as the 47th field of the process's status
    // line; the fields after the program's name, which may hold anything, are counted from its
    // closing parenthesis.
    uintptr_t start = 0;
    if (FILE *stat = std::fopen("/proc/self/stat", "re")) {
        char line[1024];
        const size_t n = std::fread(line, 1, sizeof line - 1, stat);
        std::fclose(stat);
        line[n] = '\0';
        if (const char *field = std::strrchr(line, ')')) {
            // The parenthesis ends field 2; field 3 follows it.
            int number = 2;
            for (const char *at = field + 1; *at && number < 47; ++at)
                if (*at == ' ' && at[1] != ' ' && at[1] != '\0' && ++number == 47)
                    start = static_cast<uintptr_t>(std::strtoull(at + 1, nullptr, 10));
        }
    }
    // Without it, what lies above the current break is still known to be the heap's.
    if (start == 0)
        start = reinterpret_cast<uintptr_t>(::sbrk(0));
    directHeapStart.store(start, std::memory_order_relaxed);
}

bool AdoptBlock(HGLOBAL block)
{
    // The header is read through the kernel, so a handle into memory that may not be read is
    // refused instead of faulting; the last byte the block claims must be readable too, so the
    // size it records is not taken on trust.
    if (!block)
        return false;
    SpiBlockHeader header;
    char last;
    const bool isBlock =
        reinterpret_cast<uintptr_t>(block) % alignof(SpiBlockHeader) == 0 && !IsLive(block) &&
        ReadOwnMemory(block, &header, sizeof header) && header.h.magic == SPI_BLOCK_MAGIC &&
        header.h.size <= SIZE_MAX - sizeof header - reinterpret_cast<uintptr_t>(block) &&
        (header.h.size == 0 ||
         ReadOwnMemory(static_cast<const char *>(block) + sizeof header + header.h.size - 1, &last, 1)) &&
        !InLoadedImage(block);
    if (!isBlock) {
        SetLastError(EINVAL);
        return false;
    }
    const std::lock_guard lock(liveBlocksMutex);
    return liveBlocks.insert(block).second;
}

void *GlobalLock(HGLOBAL block)
{
    if (!IsLive(block)) {
        SetLastError(EINVAL);
        return nullptr;
    }
    return SpiBlockLock(block);
}

bool GlobalUnlock(HGLOBAL block)
{
    return IsLive(block) && SpiBlockUnlock(block) != 0;
}

HGLOBAL GlobalFree(HGLOBAL block)
{
    bool live = false;
    if (block) {
        const std::lock_guard lock(liveBlocksMutex);
        live = liveBlocks.erase(block) == 1;
    }
    if (live)
        SpiBlockFree(block);
    return nullptr;
}

size_t GlobalSize(HGLOBAL block)
{
    return IsLive(block) ? SpiBlockSize(block) : 0;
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
