#include "platform/recovery_file.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/durable_file.h"
#include "platform/files.h"
#include "platform/save_journal.h"

namespace {

constexpr const char kPrefix[] = "recovery-";
constexpr const char kCopySuffix[] = ".bmp";
constexpr const char kLockSuffix[] = ".lock";
constexpr const char kTemporarySuffix[] = ".tmp";

std::string FolderOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The copy's path without its suffix, which its lock and temporary files share.
std::string BaseOf(const std::string &copyPath)
{
    return copyPath.substr(0, copyPath.size() - (sizeof kCopySuffix - 1));
}

// Takes the lock file of a copy without waiting; -1 while a running program holds it. A copy
// whose lock file is missing (removed by hand) gets a fresh one, as its program is gone.
int TryLock(const std::string &base)
{
    const std::string lock = base + kLockSuffix;
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

TLeftoverCopy::TLeftoverCopy(std::string path, int64_t modified, int lockFd)
    : path_(std::move(path)), modified_(modified), lockFd_(lockFd)
{
}

TLeftoverCopy::~TLeftoverCopy() { Release(); }

TLeftoverCopy::TLeftoverCopy(TLeftoverCopy &&other) noexcept
    : path_(std::move(other.path_)), modified_(other.modified_), lockFd_(std::exchange(other.lockFd_, -1))
{
}

TLeftoverCopy &TLeftoverCopy::operator=(TLeftoverCopy &&other) noexcept
{
    if (this != &other) {
        Release();
        path_ = std::move(other.path_);
        modified_ = other.modified_;
        lockFd_ = std::exchange(other.lockFd_, -1);
    }
    return *this;
}

void TLeftoverCopy::Remove()
{
    if (lockFd_ < 0)
        return;
    // The lock file goes last, while still held, so that no other start can take the copy for
    // one of its own on the way.
    const std::string base = BaseOf(path_);
    ::unlink(path_.c_str());
    ::unlink((base + kTemporarySuffix).c_str());
    ::unlink((base + kLockSuffix).c_str());
    SyncFolder(FolderOf(path_));
    Release();
}

void TLeftoverCopy::Release()
{
    if (lockFd_ >= 0)
        ::close(lockFd_);
    lockFd_ = -1;
}

std::vector<TLeftoverCopy> FindLeftoverCopies()
{
    std::vector<TLeftoverCopy> found;
    const std::string folder = SaveJournalFolder();
    if (folder.empty())
        return found;
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return found;
    std::vector<std::string> names;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.starts_with(kPrefix))
            names.push_back(name);
    }
    ::closedir(dir);

    // Temporary files first: once a copy is found its lock is held here, and a temporary file
    // beside it could no longer be told from one that a running program is writing.
    for (const std::string &name : names) {
        if (!name.ends_with(kTemporarySuffix))
            continue;
        // A write killed before its rename; the copy it would have replaced is still whole.
        const std::string path = folder + "/" + name;
        const std::string base = path.substr(0, path.size() - (sizeof kTemporarySuffix - 1));
        const int lock = TryLock(base);
        if (lock >= 0) {
            ::unlink(path.c_str());
            struct stat st;
            // A lock file made just now for a temporary file alone belongs to nothing.
            if (::stat((base + kCopySuffix).c_str(), &st) != 0)
                ::unlink((base + kLockSuffix).c_str());
            ::close(lock);
        }
    }
    // A lock file alone is left by a program killed after its copy was removed (by a save);
    // it holds nothing, and would otherwise stay for ever.
    for (const std::string &name : names) {
        if (!name.ends_with(kLockSuffix))
            continue;
        const std::string base = folder + "/" + name.substr(0, name.size() - (sizeof kLockSuffix - 1));
        struct stat st;
        if (::stat((base + kCopySuffix).c_str(), &st) == 0)
            continue;
        const int lock = TryLock(base);
        if (lock >= 0) {
            if (::stat((base + kCopySuffix).c_str(), &st) != 0)
                ::unlink((base + kLockSuffix).c_str());
            ::close(lock);
        }
    }
    for (const std::string &name : names) {
        const std::string path = folder + "/" + name;
        if (!name.ends_with(kCopySuffix))
            continue;
        const int lock = TryLock(BaseOf(path));
        if (lock < 0)
            continue;
        // Checked under the lock: a program that ended cleanly while this one looked removed its
        // copy before letting go of the lock.
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(lock);
            continue;
        }
        const int64_t modified = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
        found.emplace_back(path, modified, lock);
    }
    std::stable_sort(found.begin(), found.end(), [](const TLeftoverCopy &a, const TLeftoverCopy &b) {
        return a.Modified() > b.Modified();
    });
    return found;
}

TRecoveryFile::~TRecoveryFile()
{
    if (lockFd_ < 0)
        return;
    Remove();
    ::unlink((base_ + kTemporarySuffix).c_str());
    ::unlink((base_ + kLockSuffix).c_str());
    ::close(lockFd_);
}

bool TRecoveryFile::Claim()
{
    if (lockFd_ >= 0)
        return true;
    const std::string folder = SaveJournalFolder();
    if (folder.empty() || !MakePrivateFolders(folder))
        return false;
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string base = folder + "/" + kPrefix + RandomName(12);
        // The lock file is made anew, never taken over: a name in use by another program, or
        // one left by a killed program, is passed over for a fresh one.
        const int fd = ::open((base + kLockSuffix).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        if (::flock(fd, LOCK_EX) != 0) {
            ::unlink((base + kLockSuffix).c_str());
            ::close(fd);
            return false;
        }
        // A start that looked between the open and the lock may have taken the new file for
        // a stray lock file and removed it; a lock on a file no longer named holds nothing.
        struct stat held, named;
        if (::fstat(fd, &held) != 0 || ::stat((base + kLockSuffix).c_str(), &named) != 0 ||
            held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
            ::close(fd);
            continue;
        }
        folder_ = folder;
        base_ = std::move(base);
        path_ = base_ + kCopySuffix;
        lockFd_ = fd;
        return true;
    }
    return false;
}

bool TRecoveryFile::Write(const TRecoveryWriter &write)
{
    if (!Claim())
        return false;
    // The temporary file has the one name a start finds and removes when a write was killed;
    // the lock keeps every other program away from it.
    TDurableFile temporary(folder_, kPrefix, kTemporarySuffix, 0600);
    if (!temporary.CreateAs(base_ + kTemporarySuffix) || !temporary.Fill(write) || !temporary.Replace(path_))
        return false;
    exists_ = true;
    return true;
}

void TRecoveryFile::Remove()
{
    if (!exists_)
        return;
    ::unlink(path_.c_str());
    SyncFolder(folder_);
    exists_ = false;
}

bool TRecoveryFile::Adopt(TLeftoverCopy &leftover)
{
    if (!leftover.Held() || !Claim())
        return false;
    if (::rename(leftover.Path().c_str(), path_.c_str()) != 0)
        return false;
    exists_ = true;
    SyncFolder(folder_);
    leftover.Remove();
    return true;
}

void LowerThreadPriority()
{
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
}
