#include "platform/durable_file.h"

#include <cerrno>
#include <cstdint>
#include <random>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include "platform/files.h"

namespace {

// Fills the buffer from the kernel's random source. A kernel without getrandom (older than
// 3.17) is served by the standard library's device instead.
void RandomBytes(unsigned char *bytes, size_t size)
{
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::getrandom(bytes + got, size - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got < size) {
        std::random_device device;
        for (; got < size; ++got)
            bytes[got] = static_cast<unsigned char>(device());
    }
}

// The path of a name in a folder given as ExtractFilePath gives it (with its "/", or "" for
// the current folder) or without the "/".
std::string InFolder(const std::string &folder, const std::string &name)
{
    if (folder.empty() || folder.ends_with('/'))
        return folder + name;
    return folder + "/" + name;
}

std::string SelfLink(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

} // namespace

std::string RandomName(size_t length)
{
    static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    constexpr unsigned kCount = sizeof kDigits - 1;
    // Bytes at or above the largest multiple of the count are drawn again, so that every
    // character is equally likely.
    constexpr unsigned kLimit = 256 / kCount * kCount;
    std::string name;
    name.reserve(length);
    while (name.size() < length) {
        unsigned char bytes[32];
        RandomBytes(bytes, sizeof bytes);
        for (unsigned char byte : bytes)
            if (byte < kLimit && name.size() < length)
                name += kDigits[byte % kCount];
    }
    return name;
}

void WithoutFileSizeSignal(const std::function<void()> &work)
{
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &set, &old);
    struct Restore {
        const sigset_t &set, &old;
        ~Restore()
        {
            // A signal the work left pending is taken away before the old mask returns, or it
            // would end the process then.
            const timespec now{0, 0};
            while (sigtimedwait(&set, nullptr, &now) == SIGXFSZ) {
            }
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
        }
    } restore{set, old};
    work();
}

TDurableFile::TDurableFile(std::string folder, std::string prefix, std::string suffix, unsigned mode)
    : folder_(std::move(folder)), prefix_(std::move(prefix)), suffix_(std::move(suffix)), mode_(mode)
{
}

TDurableFile::~TDurableFile() { Discard(); }

std::string TDurableFile::FreshName() const { return InFolder(folder_, prefix_ + RandomName(12) + suffix_); }

bool TDurableFile::Create(bool allowUnnamed)
{
    Discard();
    if (allowUnnamed) {
        const std::string dir = folder_.empty() ? "." : folder_;
        fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode_);
        if (fd_ >= 0)
            return true;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = FreshName();
        fd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode_);
        if (fd_ >= 0) {
            name_ = std::move(name);
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    return false;
}

bool TDurableFile::CreateAs(const std::string &name)
{
    Discard();
    for (int attempt = 0; attempt < 2; ++attempt) {
        fd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode_);
        if (fd_ >= 0) {
            name_ = name;
            return true;
        }
        if (errno != EEXIST || ::unlink(name.c_str()) != 0)
            break;
    }
    return false;
}

bool TDurableFile::Fill(const FileWriter &write)
{
    bool written = false;
    WithoutFileSizeSignal([&] {
        // A file system that cannot flush (EINVAL) has nothing it could lose.
        written = write(fd_) && (::fsync(fd_) == 0 || errno == EINVAL);
    });
    if (!written)
        Discard();
    return written;
}

bool TDurableFile::Replace(const std::string &target)
{
    if (!Named() || ::rename(name_.c_str(), target.c_str()) != 0) {
        Discard();
        return false;
    }
    name_.clear();
    // The contents were flushed before the rename, so a failing close has nothing left to lose.
    (void)Close();
    SyncFolder(folder_);
    return true;
}

bool TDurableFile::LinkAs(const std::string &target)
{
    if (Named()) {
        errno = EEXIST;
        return false;
    }
    if (::linkat(AT_FDCWD, SelfLink(fd_).c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return false;
    (void)Close();
    SyncFolder(folder_);
    return true;
}

bool TDurableFile::NameAs(const std::string &name)
{
    if (::linkat(AT_FDCWD, SelfLink(fd_).c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return false;
    name_ = name;
    return true;
}

bool TDurableFile::GiveName()
{
    if (Named())
        return true;
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (NameAs(FreshName()))
            return true;
        if (errno != EEXIST)
            break;
    }
    return false;
}

bool TDurableFile::Close()
{
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
}

int TDurableFile::Release()
{
    name_.clear();
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void TDurableFile::Discard()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (!name_.empty())
        ::unlink(name_.c_str());
    name_.clear();
}
