#include "platform/decoder_process.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <cstddef>
#include <cstring>

#include "platform/files.h"

extern char **environ;

namespace {

void RecordErrno() { SetLastError(static_cast<uint32_t>(errno)); }

// Moves a descriptor above highest, the highest number the child is given, so that placing one
// of them at its number cannot overwrite another before it was placed.
int AboveChildDescriptors(int fd, int highest)
{
    if (fd > highest)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, highest + 1);
    ::close(fd);
    return moved;
}

} // namespace

bool StartHelperProcess(const std::string &program, const std::vector<std::string> &args,
                        int childSocketFd, int sharedFd, int childSharedFd, int &pid, int &socket)
{
    if (childSocketFd < 0 || (sharedFd >= 0 && (childSharedFd < 0 || childSharedFd == childSocketFd))) {
        SetLastError(EINVAL);
        return false;
    }
    const int highest = sharedFd >= 0 ? std::max(childSocketFd, childSharedFd) : childSocketFd;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        RecordErrno();
        return false;
    }
    pair[0] = AboveChildDescriptors(pair[0], highest);
    pair[1] = AboveChildDescriptors(pair[1], highest);
    int shared = -1;
    if (sharedFd >= 0)
        shared = sharedFd > highest ? sharedFd : ::fcntl(sharedFd, F_DUPFD_CLOEXEC, highest + 1);
    if (pair[0] < 0 || pair[1] < 0 || (sharedFd >= 0 && shared < 0)) {
        RecordErrno();
        CloseDescriptor(pair[0]);
        CloseDescriptor(pair[1]);
        if (shared != sharedFd)
            CloseDescriptor(shared);
        return false;
    }

    // dup2 clears close-on-exec on the copy, so exactly these two descriptors cross exec.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], childSocketFd);
    if (shared >= 0)
        posix_spawn_file_actions_adddup2(&actions, shared, childSharedFd);
    // The child starts with default signal handling and nothing blocked, whatever the program
    // set up for itself (Qt blocks and handles some signals).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char *> argv;
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t child = -1;
    const int failure = ::posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pair[1]);
    if (shared != sharedFd)
        CloseDescriptor(shared);
    if (failure != 0) {
        ::close(pair[0]);
        SetLastError(static_cast<uint32_t>(failure));
        return false;
    }
    pid = child;
    socket = pair[0];
    return true;
}

bool SendPacket(int socket, const void *data, size_t size, const int *fds, size_t fdCount)
{
    iovec part{const_cast<void *>(data), size};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
    if (fdCount > 0) {
        if (fdCount > 4)
            return false;
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(fdCount * sizeof(int));
        cmsghdr *header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(fdCount * sizeof(int));
        std::memcpy(CMSG_DATA(header), fds, fdCount * sizeof(int));
    }
    ssize_t sent;
    do
        sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(size)) {
        RecordErrno();
        return false;
    }
    return true;
}

namespace {

// One recvmsg as ReceivePacket makes it, waiting as long as the socket says; the errno of a
// failed call is left for the caller.
ssize_t ReceiveOnce(int socket, void *data, size_t capacity, int *fds, size_t fdCapacity, size_t *fdCount)
{
    iovec part{data, capacity};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(8 * sizeof(int))];
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t received = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_TRUNC);
    const int error = errno;
    // Descriptors are taken (or closed) whatever else the message holds, so none leaks.
    for (cmsghdr *header = CMSG_FIRSTHDR(&message); received >= 0 && header;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
            continue;
        const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            if (fds && fdCount && *fdCount < fdCapacity)
                fds[(*fdCount)++] = fd;
            else
                ::close(fd);
        }
    }
    errno = error;
    return received;
}

TPacketResult Received(ssize_t received, size_t &length)
{
    if (received < 0) {
        RecordErrno();
        return TPacketResult::Failed;
    }
    if (received == 0)
        return TPacketResult::Closed;
    length = static_cast<size_t>(received);
    return TPacketResult::Received;
}

int64_t MillisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

TPacketResult ReceivePacket(int socket, void *data, size_t capacity, size_t &length, int *fds,
                            size_t fdCapacity, size_t *fdCount, int timeoutMs)
{
    if (fdCount)
        *fdCount = 0;
    length = 0;
    if (timeoutMs >= 0) {
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            pollfd wait{socket, POLLIN, 0};
            const int64_t spent = MillisecondsSince(start);
            const int ready = ::poll(&wait, 1, static_cast<int>(spent >= timeoutMs ? 0 : timeoutMs - spent));
            if (ready > 0)
                break;
            if (ready == 0)
                return TPacketResult::TimedOut;
            if (errno != EINTR) {
                RecordErrno();
                return TPacketResult::Failed;
            }
        }
    }
    ssize_t received;
    do
        received = ReceiveOnce(socket, data, capacity, fds, fdCapacity, fdCount);
    while (received < 0 && errno == EINTR);
    return Received(received, length);
}

TPacketResult ReceivePacketWithin(int socket, void *data, size_t capacity, size_t &length, int timeoutMs,
                                  int &socketTimeoutMs)
{
    length = 0;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const int64_t left = int64_t(timeoutMs) - MillisecondsSince(start);
        if (left <= 0)
            return TPacketResult::TimedOut;
        // The socket keeps the time limit it was given, so the usual call, with the same limit
        // as the one before, waits in recvmsg alone.
        if (left != socketTimeoutMs) {
            const timeval limit{static_cast<time_t>(left / 1000), static_cast<suseconds_t>(left % 1000 * 1000)};
            if (::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
                RecordErrno();
                socketTimeoutMs = -1;
                return TPacketResult::Failed;
            }
            socketTimeoutMs = static_cast<int>(left);
        }
        const ssize_t received = ReceiveOnce(socket, data, capacity, nullptr, 0, nullptr);
        // A signal ends the wait early whatever its handler asked; the wait goes on for what is
        // left of the limit.
        if (received < 0 && errno == EINTR)
            continue;
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return TPacketResult::TimedOut;
        return Received(received, length);
    }
}

TProcessorShare::TProcessorShare(int pid, int &helperProcessor)
{
    const int here = ::sched_getcpu();
    cpu_set_t mask;
    if (pid <= 0 || here < 0 || here >= CPU_SETSIZE || ::sched_getaffinity(0, sizeof mask, &mask) != 0 ||
        CPU_COUNT(&mask) < 2)
        return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(here, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0)
        return;
    threadMask_.assign(reinterpret_cast<const unsigned char *>(&mask),
                       reinterpret_cast<const unsigned char *>(&mask) + sizeof mask);
    if (helperProcessor != here)
        helperProcessor = ::sched_setaffinity(pid, sizeof one, &one) == 0 ? here : -1;
}

TProcessorShare::~TProcessorShare()
{
    if (!threadMask_.empty())
        ::sched_setaffinity(0, threadMask_.size(), reinterpret_cast<const cpu_set_t *>(threadMask_.data()));
}

void KillProcess(int pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void EndProcess(int pid, int graceMs)
{
    if (pid <= 0)
        return;
    for (int waited = 0; waited <= graceMs; waited += 5) {
        const pid_t ended = ::waitpid(pid, nullptr, WNOHANG);
        if (ended == pid || (ended < 0 && errno == ECHILD))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    KillProcess(pid);
}

void CloseDescriptor(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

bool CreateSharedArena(TSharedArena &arena, size_t reserve, size_t initial)
{
    const int fd = ::memfd_create("ketto-decoded", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        RecordErrno();
        return false;
    }
    // The helper may enlarge the memory but never shrink it under the program's feet, which
    // would turn the program's next read of a mapped page into a SIGBUS.
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK) != 0 || !AttachSharedArena(arena, fd, reserve) ||
        !GrowSharedArena(arena, initial, true)) {
        RecordErrno();
        ReleaseSharedArena(arena);
        ::close(fd);
        arena = {};
        return false;
    }
    return true;
}

bool AttachSharedArena(TSharedArena &arena, int fd, size_t reserve)
{
    void *base = ::mmap(nullptr, reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
        RecordErrno();
        return false;
    }
    arena = {fd, static_cast<uint8_t *>(base), reserve, 0};
    struct stat status;
    if (::fstat(fd, &status) != 0) {
        RecordErrno();
        return false;
    }
    return status.st_size == 0 || GrowSharedArena(arena, static_cast<size_t>(status.st_size), false);
}

bool GrowSharedArena(TSharedArena &arena, size_t size, bool resize)
{
    if (size <= arena.Mapped)
        return true;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    size = (size + page - 1) / page * page;
    if (size > arena.Reserved) {
        SetLastError(ENOMEM);
        return false;
    }
    if (resize && ::ftruncate(arena.Fd, static_cast<off_t>(size)) != 0) {
        RecordErrno();
        return false;
    }
    // Populated at once: the pages are then in place for every later picture, and the first
    // picture does not pay a fault for each of them.
    void *added = ::mmap(arena.Base + arena.Mapped, size - arena.Mapped, PROT_READ | PROT_WRITE,
                         MAP_SHARED | MAP_FIXED | MAP_POPULATE, arena.Fd, static_cast<off_t>(arena.Mapped));
    if (added == MAP_FAILED) {
        RecordErrno();
        return false;
    }
    arena.Mapped = size;
    return true;
}

void ReleaseSharedArena(TSharedArena &arena)
{
    if (arena.Base)
        ::munmap(arena.Base, arena.Reserved);
    CloseDescriptor(arena.Fd);
    arena = {};
}

const uint8_t *MapWholeFile(int fd, size_t &size)
{
    size = 0;
    struct stat status;
    if (::fstat(fd, &status) != 0 || status.st_size <= 0)
        return nullptr;
    void *address = ::mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (address == MAP_FAILED)
        return nullptr;
    size = static_cast<size_t>(status.st_size);
    return static_cast<const uint8_t *>(address);
}

void UnmapWholeFile(const uint8_t *address, size_t size)
{
    if (address)
        ::munmap(const_cast<uint8_t *>(address), size);
}

TFileBytes::~TFileBytes() { std::free(FData); }

bool TFileBytes::Reserve(size_t bytes)
{
    if (bytes <= FCapacity)
        return true;
    // Nothing of the old contents is needed, so the memory is replaced rather than moved.
    std::free(FData);
    FData = static_cast<uint8_t *>(std::malloc(bytes));
    FCapacity = FData ? bytes : 0;
    return FData != nullptr;
}

void TFileBytes::Trim(size_t keep)
{
    if (FCapacity <= keep)
        return;
    std::free(FData);
    FData = nullptr;
    FSize = FCapacity = 0;
    FWhole = false;
}

bool TFileBytes::ReadStart(int fd, size_t bytes)
{
    FSize = 0;
    FWhole = false;
    if (!Reserve(bytes)) {
        SetLastError(ENOMEM);
        return false;
    }
    ssize_t n;
    do
        n = ::pread(fd, FData, bytes, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        RecordErrno();
        return false;
    }
    FSize = static_cast<size_t>(n);
    // A regular file reads short only at its end.
    FWhole = FSize < bytes;
    return true;
}

TFileBytes::TResult TFileBytes::ReadFrom(int fd, uint64_t mostBytes, bool onFromStart)
{
    // The start ReadStart read is the file's first bytes already; the rest follows it.
    size_t got = onFromStart && FData && !FWhole ? FSize : 0;
    FSize = 0;
    FWhole = false;
    // A stamp's file nearly always fits in the memory kept from the last one, and a short read of
    // a regular file is its end, so it takes one read and no look at the file's size first.
    constexpr size_t kFirst = size_t(256) << 10;
    if (got == 0 && !Reserve(std::min<uint64_t>(kFirst, mostBytes + 1))) {
        SetLastError(ENOMEM);
        return TooLarge;
    }
    bool sized = false;
    for (;;) {
        if (got == FCapacity) {
            if (got > mostBytes) {
                SetLastError(ENOMEM);
                return TooLarge;
            }
            // More than the memory at hand: the file's size says how much more, once; a file
            // that grows while it is read gets twice what it has each time after that.
            size_t larger = std::max(FCapacity * 2, FCapacity + 4096);
            struct stat status;
            if (!sized && ::fstat(fd, &status) == 0 && status.st_size > 0) {
                sized = true;
                if (uint64_t(status.st_size) > mostBytes || uint64_t(status.st_size) > SIZE_MAX / 2) {
                    SetLastError(ENOMEM);
                    return TooLarge;
                }
                // A little more than the size found, so that the end is seen in the same pass.
                larger = std::max(larger, static_cast<size_t>(status.st_size) + 4096);
            }
            larger = static_cast<size_t>(std::min<uint64_t>(larger, mostBytes + 1));
            auto *moved = static_cast<uint8_t *>(std::realloc(FData, larger));
            if (!moved) {
                SetLastError(ENOMEM);
                return TooLarge;
            }
            FData = moved;
            FCapacity = larger;
        }
        const ssize_t n = ::pread(fd, FData + got, FCapacity - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            RecordErrno();
            return Unreadable;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
        if (got < FCapacity && !sized)
            break;
    }
    if (got > mostBytes) {
        SetLastError(ENOMEM);
        return TooLarge;
    }
    FSize = got;
    FWhole = true;
    return Read;
}

uint64_t MostFileBytesInMemory()
{
    // Asked once: a confined helper may no longer ask the kernel.
    static const uint64_t most = [] {
        const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
        if (pages <= 0 || pageSize <= 0)
            return uint64_t(1) << 30;
        return uint64_t(pages) * uint64_t(pageSize) / 2;
    }();
    return most;
}

void KeepFreedHeapMemory()
{
    // Blocks up to the largest mapping threshold glibc takes come from the heap rather than from
    // mappings of their own that are unmapped when freed, and a freed top of the heap is kept up
    // to the size of a large picture's blocks.
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 128 << 20);
}

void CloseDescriptorsAbove(int lastKept)
{
    if (::syscall(SYS_close_range, lastKept + 1, ~0U, 0) == 0)
        return;
    for (int fd = lastKept + 1; fd < 1024; ++fd)
        ::close(fd);
}
