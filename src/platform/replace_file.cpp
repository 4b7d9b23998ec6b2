// Durable file replacement: a temporary file, flushed, then renamed over the target.
#include <cerrno>
#include <cstdlib>
#include <random>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    ~FileDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int Get() const { return fd_; }
    void Reset(int fd)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    // Closes now, reporting whether the close succeeded (some file systems report a failed
    // write only here).
    bool Close()
    {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// A write past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process. While this
// guard lives the signal is blocked for the calling thread, so such a write simply fails with
// EFBIG; any signal it left pending is taken away before the old mask returns.
class BlockFileSizeSignal {
public:
    BlockFileSizeSignal()
    {
        sigemptyset(&set_);
        sigaddset(&set_, SIGXFSZ);
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
    }
    ~BlockFileSizeSignal()
    {
        const timespec now{0, 0};
        while (sigtimedwait(&set_, nullptr, &now) == SIGXFSZ) {
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t set_, old_;
};

// A temporary file beside the target, created with the permissions a new file gets (0666
// less the umask), which is what a first save should leave.
std::string CreateTemporary(const std::string &folder, FileDescriptor &fd)
{
    std::random_device seed;
    std::mt19937_64 random(seed() ^ (uint64_t(::getpid()) << 32));
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = folder + ".ketto-save-";
        for (int i = 0; i < 10; ++i)
            name += digits[random() % (sizeof digits - 1)];
        name += ".tmp";
        const int f = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (f >= 0) {
            fd.Reset(f);
            return name;
        }
        if (errno != EEXIST)
            break;
    }
    return {};
}

} // namespace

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

void ReplaceFile(const std::string &path, const FileWriter &write)
{
    // Saving through a symbolic link replaces the file it names and keeps the link.
    std::string target = path;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char *real = ::realpath(path.c_str(), nullptr)) {
            target = real;
            std::free(real);
        }
    }
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (path.empty() || (exists && !S_ISREG(st.st_mode)))
        RaiseFCreateError(path);

    FileDescriptor fd;
    const std::string temporary = CreateTemporary(ExtractFilePath(target), fd);
    if (temporary.empty())
        RaiseFCreateError(path);

    bool written = false;
    {
        BlockFileSizeSignal blockSignal;
        written = write(fd.Get());
        if (written && exists) {
            // Keep what the old file had; a file system that cannot hold them is no reason
            // to refuse the save.
            (void)!::fchown(fd.Get(), st.st_uid, st.st_gid);
            (void)!::fchmod(fd.Get(), st.st_mode & 07777);
        }
        written = written && (::fsync(fd.Get()) == 0 || errno == EINVAL);
        written = fd.Close() && written;
    }
    if (!written) {
        ::unlink(temporary.c_str());
        RaiseWriteError();
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        RaiseFCreateError(path);
    }
    // Make the rename itself durable; a folder that cannot be synced changes nothing above.
    const std::string folder = ExtractFilePath(target);
    FileDescriptor dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() >= 0)
        (void)::fsync(dir.Get());
}
