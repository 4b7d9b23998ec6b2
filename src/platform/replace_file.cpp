// Durable file replacement: the new contents are written to a temporary file in the target's
// folder and flushed before the old file is touched. The temporary file then either takes the
// old file's place by a rename or, for a file that must stay the same file, is copied into it.
#include "platform/replace_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <random>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errors.h"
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

std::string RandomName(const std::string &folder)
{
    static std::mt19937_64 random(std::random_device{}() ^ (uint64_t(::getpid()) << 32));
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = folder + ".ketto-save-";
    for (int i = 0; i < 10; ++i)
        name += digits[random() % (sizeof digits - 1)];
    return name + ".tmp";
}

// The temporary file beside the target. Where the file system allows it, the file has no name
// until it is complete, so a save killed at any moment leaves nothing behind; elsewhere it is a
// named file that is removed on every way out. Either way it gets the permissions a new file
// gets (0666 less the umask), which is what a first save should leave.
class Temporary {
public:
    explicit Temporary(std::string folder) : folder_(std::move(folder)) {}
    ~Temporary() { Discard(); }

    bool Open(bool allowUnnamed)
    {
        Discard();
        const std::string dir = folder_.empty() ? "." : folder_;
        if (allowUnnamed) {
            const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
            if (fd >= 0) {
                fd_.Reset(fd);
                return true;
            }
        }
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name = RandomName(folder_);
            const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                fd_.Reset(fd);
                name_ = std::move(name);
                return true;
            }
            if (errno != EEXIST)
                break;
        }
        return false;
    }

    int Fd() const { return fd_.Get(); }
    bool Named() const { return !name_.empty(); }
    const std::string &Name() const { return name_; }

    // Gives an unnamed file a name of its own in the folder; a named one keeps its name.
    bool GiveName()
    {
        if (Named())
            return true;
        const std::string self = "/proc/self/fd/" + std::to_string(fd_.Get());
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name = RandomName(folder_);
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                name_ = std::move(name);
                return true;
            }
            if (errno != EEXIST)
                break;
        }
        return false;
    }

    // Puts the complete file in the target's place in one step. A first save links the unnamed
    // file straight under the target's name, so no other name ever appears.
    bool TakePlaceOf(const std::string &target)
    {
        if (!Named()) {
            const std::string self = "/proc/self/fd/" + std::to_string(fd_.Get());
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0)
                return true;
            if (errno != EEXIST || !GiveName())
                return false;
        }
        if (::rename(name_.c_str(), target.c_str()) != 0)
            return false;
        name_.clear();
        return true;
    }

    // Closes the file, reporting whether the close succeeded; a named file keeps its name.
    bool Close() { return fd_.Close(); }

    // Removes the file and its name, if it still has them.
    void Discard()
    {
        if (fd_.Get() >= 0)
            fd_.Reset(-1);
        if (!name_.empty())
            ::unlink(name_.c_str());
        name_.clear();
    }

    // Forgets the name without removing the file, so it outlives a failed copy.
    void Keep() { name_.clear(); }

private:
    std::string folder_;
    FileDescriptor fd_;
    std::string name_;
};

// Copies the temporary file's `size` bytes over the start of the target and cuts the target
// to that size, so every hard link to it sees the new contents. Space for them is claimed
// first where the file system allows it, so a full disk is found before the old contents are
// touched.
bool CopyInto(int from, int to, uint64_t size)
{
    if (::fallocate(to, 0, 0, static_cast<off_t>(size)) != 0 && errno != EOPNOTSUPP && errno != EINVAL)
        return false;
    std::unique_ptr<uint8_t[]> buffer = std::make_unique_for_overwrite<uint8_t[]>(1 << 20);
    for (uint64_t done = 0; done < size;) {
        const ssize_t n = ::pread(from, buffer.get(), static_cast<size_t>(std::min<uint64_t>(size - done, 1 << 20)),
                                  static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        for (ssize_t put = 0; put < n;) {
            const ssize_t m = ::pwrite(to, buffer.get() + put, static_cast<size_t>(n - put),
                                       static_cast<off_t>(done + static_cast<uint64_t>(put)));
            if (m < 0 && errno == EINTR)
                continue;
            if (m <= 0)
                return false;
            put += m;
        }
        done += static_cast<uint64_t>(n);
    }
    return ::ftruncate(to, static_cast<off_t>(size)) == 0 && (::fsync(to) == 0 || errno == EINVAL);
}

void SyncFolder(const std::string &folder)
{
    // Makes a new name durable; a folder that cannot be synced changes nothing already done.
    FileDescriptor dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() >= 0)
        (void)::fsync(dir.Get());
}

// What the path names, as far as replacing it goes.
struct Target {
    // The path as given, which errors name.
    std::string Path;
    // The file whose place the new contents take: the path, or the file a link at it names.
    std::string Name;
    std::string Folder;
    bool Exists = false;
    struct stat Status {};
};

Target Examine(const std::string &path)
{
    // Saving through a symbolic link replaces the file it names and keeps the link.
    Target target;
    target.Path = path;
    target.Name = path;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char *real = ::realpath(path.c_str(), nullptr)) {
            target.Name = real;
            std::free(real);
        }
    }
    target.Exists = ::stat(target.Name.c_str(), &target.Status) == 0;
    if (path.empty() || (target.Exists && !S_ISREG(target.Status.st_mode)))
        RaiseFCreateError(path);
    // A file the user may not write is not theirs to replace, even where the folder would let
    // a rename do it. The user's own permissions decide, as they would for opening the file, so
    // the superuser may replace it as the platform lets them.
    if (target.Exists && ::faccessat(AT_FDCWD, target.Name.c_str(), W_OK, AT_EACCESS) != 0)
        RaiseFCreateError(path);
    target.Folder = ExtractFilePath(target.Name);
    return target;
}

struct WrittenTemporary {
    uint64_t Size = 0;
    // False when the temporary file could not be given the old file's owner, which a rename
    // would then take away from the file.
    bool OwnerKept = true;
};

// Writes the new contents into a fresh temporary file and flushes them. With `takeOwner` the
// temporary file is given the old file's owner, group and permissions first, for a rename.
WrittenTemporary WriteTemporary(const Target &target, const FileWriter &write, Temporary &temporary,
                                bool allowUnnamed, bool takeOwner)
{
    if (!temporary.Open(allowUnnamed))
        RaiseFCreateError(target.Path);
    WrittenTemporary result;
    bool written;
    {
        BlockFileSizeSignal blockSignal;
        written = write(temporary.Fd());
        if (written && takeOwner) {
            // Only another user's file can lose its owner; a group that cannot be kept is no
            // reason to leave the rename path.
            result.OwnerKept = ::fchown(temporary.Fd(), target.Status.st_uid, target.Status.st_gid) == 0 ||
                               target.Status.st_uid == ::geteuid();
            (void)!::fchmod(temporary.Fd(), target.Status.st_mode & 07777);
        }
        written = written && (::fsync(temporary.Fd()) == 0 || errno == EINVAL);
        struct stat writtenStat;
        written = written && ::fstat(temporary.Fd(), &writtenStat) == 0;
        result.Size = written ? static_cast<uint64_t>(writtenStat.st_size) : 0;
    }
    if (!written) {
        temporary.Discard();
        RaiseWriteError();
    }
    return result;
}

// The rename path: the complete temporary file takes the target's place in one step, so the
// target is at every moment either the old file or the new one. False when an unnamed
// temporary file could not take it, so that the caller writes a named one instead.
bool RenameIntoPlace(const Target &target, Temporary &temporary, bool allowUnnamed)
{
    if (temporary.TakePlaceOf(target.Name)) {
        (void)temporary.Close();
        SyncFolder(target.Folder);
        return true;
    }
    // An unnamed file that could not be given a name (no /proc, for one) is written again as a
    // named temporary file; a named one that cannot take the target's place is refused.
    if (!allowUnnamed || temporary.Named())
        RaiseFCreateError(target.Path);
    return false;
}

// The in-place path: the other names keep seeing the file, so its contents are replaced where
// they lie. The temporary file keeps the new contents under a name until they are copied, so a
// copy cut short by a crash or a failing disk never loses both pictures. False when an unnamed
// temporary file could not be given a name, so that the caller writes a named one instead.
bool CopyIntoPlace(const Target &target, Temporary &temporary, uint64_t size, bool allowUnnamed)
{
    if (!temporary.GiveName()) {
        if (!allowUnnamed)
            RaiseFCreateError(target.Path);
        return false;
    }
    FileDescriptor file(::open(target.Name.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
    if (file.Get() < 0)
        RaiseFCreateError(target.Path);
    bool copied;
    {
        BlockFileSizeSignal blockSignal;
        copied = CopyInto(temporary.Fd(), file.Get(), size);
        copied = file.Close() && copied;
    }
    if (!copied) {
        SyncFolder(target.Folder);
        temporary.Keep();
        RaiseWriteError();
    }
    temporary.Discard();
    return true;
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
    const Target target = Examine(path);
    Temporary temporary(target.Folder);
    // A rename would part a file from its other hard links, so such a file is copied into. So is
    // a file whose owner the replacement cannot keep, which then keeps its owner, group and
    // permissions as they are; only writing the temporary file tells that.
    bool inPlace = target.Exists && target.Status.st_nlink > 1;
    for (bool allowUnnamed : {true, false}) {
        const WrittenTemporary written =
            WriteTemporary(target, write, temporary, allowUnnamed, target.Exists && !inPlace);
        inPlace = inPlace || !written.OwnerKept;
        if (inPlace ? CopyIntoPlace(target, temporary, written.Size, allowUnnamed)
                    : RenameIntoPlace(target, temporary, allowUnnamed))
            return;
    }
    RaiseFCreateError(path);
}
