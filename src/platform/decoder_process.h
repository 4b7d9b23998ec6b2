// The process that runs the image plug-ins on the program's behalf: starting it, talking to it
// over a socket that also carries descriptors, ending and reaping it, and the memory both share
// for the pictures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Starts program with args (args[0] is the program's name as it sees it) without a fork of the
// calling process, so that a threaded program can use it. The child gets its end of a new
// SOCK_SEQPACKET socket pair as descriptor childSocketFd and, when sharedFd is not -1, sharedFd
// as descriptor childSharedFd (two different numbers); every other descriptor that is
// close-on-exec stays behind. The caller's end is close-on-exec. False, with the error
// recorded, when the program cannot be started at all.
bool StartHelperProcess(const std::string &program, const std::vector<std::string> &args,
                        int childSocketFd, int sharedFd, int childSharedFd, int &pid, int &socket);

// Sends one message, with up to four descriptors passed along. A peer that has gone gives
// false, never a SIGPIPE.
bool SendPacket(int socket, const void *data, size_t size, const int *fds = nullptr,
                size_t fdCount = 0);

enum class TPacketResult { Received, Closed, TimedOut, Failed };
// Waits up to timeoutMs (negative: for ever) for one message and copies up to capacity bytes of
// it into data; length is its whole length. Descriptors that came with it are stored in fds (up
// to fdCapacity, close-on-exec) and counted in fdCount; any beyond that are closed.
TPacketResult ReceivePacket(int socket, void *data, size_t capacity, size_t &length,
                            int *fds = nullptr, size_t fdCapacity = 0, size_t *fdCount = nullptr,
                            int timeoutMs = -1);

// Waits up to timeoutMs (at least 1) for one message without descriptors, as ReceivePacket does,
// but with the limit held by the socket itself, so that the wait is one system call.
// socketTimeoutMs is the caller's note of the limit the socket holds (-1 when not known); the
// socket's limit is set, and the note updated, only when it differs from what is needed.
TPacketResult ReceivePacketWithin(int socket, void *data, size_t capacity, size_t &length, int timeoutMs,
                                  int &socketTimeoutMs);

// While it lives, the calling thread and the process pid run only on the processor the thread
// ran on when it was made; at its end the thread may run where it could before. helperProcessor
// is the caller's note of the one processor the process is kept to (-1 when none), so that a
// process that is already there is not moved again. Where the system refuses, or has one
// processor, everything runs where it may, as without it.
//
// A thread that waits for the helper's answer has nothing else to do meanwhile, so the two
// never need two processors at once. On one, the helper takes over the processor the moment
// the thread sleeps, and the picture it writes is still in that processor's caches when the
// thread reads it; on two, each answer has to wake a processor that has gone idle, which on a
// virtual machine can cost more than decoding a small picture, and the picture crosses
// between the processors' caches. The confined helper cannot start threads, so one processor
// is all it could use anyway.
class TProcessorShare {
public:
    TProcessorShare(int pid, int &helperProcessor);
    ~TProcessorShare();
    TProcessorShare(const TProcessorShare &) = delete;
    TProcessorShare &operator=(const TProcessorShare &) = delete;

private:
    std::vector<unsigned char> threadMask_;
};

// Kills the process if it still runs and waits for it, so that it leaves no zombie behind.
void KillProcess(int pid);
// Gives the process up to graceMs to end on its own (after its socket was closed, say), then
// kills it; it is reaped either way.
void EndProcess(int pid, int graceMs);

void CloseDescriptor(int fd);

// Memory shared by the program and its helper, at the same size in both. Its address range is
// reserved once for the largest size it may reach, so growing it never moves what is mapped.
struct TSharedArena {
    int Fd = -1;
    uint8_t *Base = nullptr;
    size_t Reserved = 0;
    size_t Mapped = 0;
};
// Makes a new one of initial bytes that can grow but never shrink, mapped and touched. False,
// with the error recorded, when it cannot be made.
bool CreateSharedArena(TSharedArena &arena, size_t reserve, size_t initial);
// Maps an arena another process made, at its current size.
bool AttachSharedArena(TSharedArena &arena, int fd, size_t reserve);
// Maps the arena up to size bytes, first enlarging the memory behind it when resize is set;
// the new part is touched. False when size is beyond the reservation or memory ran out.
bool GrowSharedArena(TSharedArena &arena, size_t size, bool resize);
void ReleaseSharedArena(TSharedArena &arena);

// Maps a whole file read-only, for a picture that was handed over as a descriptor. Null for an
// empty file or one that cannot be mapped; size is its length.
const uint8_t *MapWholeFile(int fd, size_t &size);
void UnmapWholeFile(const uint8_t *address, size_t size);

// A file read whole into memory that is kept for the next file, so that a run of pictures
// reuses the same pages instead of faulting in fresh ones for each.
class TFileBytes {
public:
    enum TResult { Read, TooLarge, Unreadable };

    TFileBytes() = default;
    ~TFileBytes();
    TFileBytes(const TFileBytes &) = delete;
    TFileBytes &operator=(const TFileBytes &) = delete;

    // Reads the file behind fd from its start to its end, as the end is found while reading,
    // without moving the descriptor's position. A file that grows or shrinks meanwhile gives the
    // bytes that were there as they were read, one snapshot for every caller of Data(). A file
    // longer than mostBytes, or than the memory to be had, is TooLarge; one that cannot be read
    // is Unreadable, with the error recorded. Data() holds the file only after Read.
    // With onFromStart, what ReadStart read last, when it was not the whole file, is kept as the
    // file's start and only the rest is read.
    TResult ReadFrom(int fd, uint64_t mostBytes, bool onFromStart = false);
    // Reads up to bytes from the file's start in one read, for a look at how it begins, without
    // moving the descriptor's position. False, with the error recorded, when it cannot be read.
    // Whole() then says whether that was all of the file, as ReadFrom would have read it.
    bool ReadStart(int fd, size_t bytes);
    bool Whole() const { return FWhole; }
    const uint8_t *Data() const { return FData; }
    size_t Size() const { return FSize; }
    // Gives the memory back when it holds more than keep bytes, so that one large file does not
    // stay resident for good.
    void Trim(size_t keep);

private:
    bool Reserve(size_t bytes);

    uint8_t *FData = nullptr;
    size_t FSize = 0;
    size_t FCapacity = 0;
    bool FWhole = false;
};
// The most a file read whole may take: half of the machine's physical memory, so that a file
// the picture limits could never need is refused before it pushes the desktop into swap.
uint64_t MostFileBytesInMemory();

// Makes the heap keep what is freed for the next allocation instead of giving it back to the
// system, so that a decoder's blocks for one picture are reused, already touched, for the next.
void KeepFreedHeapMemory();

// Closes every descriptor above lastKept, so that nothing the starting program left open
// reaches the plug-ins.
void CloseDescriptorsAbove(int lastKept);
