// Durable file replacement: the new contents are written to a temporary file in the target's
// folder and flushed before the old file is touched. The temporary file then either takes the
// old file's place by a rename or, for a file that must stay the same file, is copied into it.
#include "platform/replace_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/save_journal.h"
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

// How far a copy into the old file got.
enum class TCopy {
    Done,
    // Nothing of the old file was changed (space for the new contents could not be had).
    Untouched,
    // The copy stopped before its end, with some of the old file overwritten.
    Torn,
};

// Copies the temporary file's `size` bytes over the start of the target and cuts the target
// to that size, so every hard link to it sees the new contents. Space for them is claimed
// first where the file system allows it, so a full disk is found before the old contents are
// touched. The target has its old size or the new one at every moment, which the journal's
// check at the next start relies on.
TCopy CopyInto(int from, int to, uint64_t size)
{
    struct stat before;
    if (::fstat(to, &before) != 0)
        return TCopy::Untouched;
    if (::fallocate(to, 0, 0, static_cast<off_t>(size)) != 0) {
        if (errno != EOPNOTSUPP && errno != EINVAL)
            return TCopy::Untouched;
        // Without a reservation a growing file would pass through every size on the way; it
        // takes the new size in one step instead.
        if (size > static_cast<uint64_t>(before.st_size) && ::ftruncate(to, static_cast<off_t>(size)) != 0)
            return TCopy::Untouched;
    }
    std::unique_ptr<uint8_t[]> buffer = std::make_unique_for_overwrite<uint8_t[]>(1 << 20);
    for (uint64_t done = 0; done < size;) {
        const ssize_t n = ::pread(from, buffer.get(), static_cast<size_t>(std::min<uint64_t>(size - done, 1 << 20)),
                                  static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return TCopy::Torn;
        for (ssize_t put = 0; put < n;) {
            const ssize_t m = ::pwrite(to, buffer.get() + put, static_cast<size_t>(n - put),
                                       static_cast<off_t>(done + static_cast<uint64_t>(put)));
            if (m < 0 && errno == EINTR)
                continue;
            if (m <= 0)
                return TCopy::Torn;
            put += m;
        }
        done += static_cast<uint64_t>(n);
    }
    const bool flushed = ::ftruncate(to, static_cast<off_t>(size)) == 0 && (::fsync(to) == 0 || errno == EINVAL);
    return flushed ? TCopy::Done : TCopy::Torn;
}

// The path with the working folder in front when it is relative, as the journal keeps it for
// a start that may run anywhere.
std::string Absolute(const std::string &path)
{
    if (path.starts_with('/'))
        return path;
    char *here = ::getcwd(nullptr, 0);
    if (!here)
        return {};
    std::string result = here;
    std::free(here);
    return (result == "/" ? result : result + "/") + path;
}

// True when following the path would pass through a symbolic link that sits in a sticky,
// world-writable folder (such as /tmp) and belongs neither to this user nor to the folder's
// owner. Anybody may plant a link in such a folder, so saving through it could replace a file
// of the user's own that another user chose. The kernel refuses such links itself only where
// fs.protected_symlinks is on; the save refuses them whatever that setting. Every link on the
// way counts, the folders' as well as the file's own.
bool PassesForeignLink(const std::string &path)
{
    std::vector<std::string> pending;
    auto push = [&pending](std::string_view text) {
        // Components are kept last first, so the next one to walk is at the back.
        std::vector<std::string> names;
        for (std::string_view name : SplitList(text, '/'))
            if (!name.empty() && name != ".")
                names.emplace_back(name);
        pending.insert(pending.end(), names.rbegin(), names.rend());
    };
    std::string resolved;
    if (!path.starts_with('/')) {
        char *here = ::getcwd(nullptr, 0);
        if (!here)
            return false;
        resolved = here;
        std::free(here);
    }
    push(path);
    const uid_t user = ::geteuid();
    for (int links = 0; !pending.empty();) {
        const std::string name = std::move(pending.back());
        pending.pop_back();
        if (name == "..") {
            resolved.resize(std::min(resolved.size(), resolved.rfind('/')));
            continue;
        }
        const std::string next = resolved + "/" + name;
        struct stat link;
        if (::lstat(next.c_str(), &link) != 0)
            return false; // what is missing cannot lead anywhere else
        if (!S_ISLNK(link.st_mode)) {
            resolved = next;
            continue;
        }
        struct stat folder;
        if (::stat(resolved.empty() ? "/" : resolved.c_str(), &folder) != 0)
            return false;
        const bool shared = (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
        if (shared && link.st_uid != user && link.st_uid != folder.st_uid)
            return true;
        if (++links > 40)
            return false; // a loop, which opening the file will refuse anyway
        std::string target(static_cast<size_t>(link.st_size > 0 ? link.st_size : PATH_MAX) + 1, '\0');
        const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size())
            return false;
        target.resize(static_cast<size_t>(n));
        if (target.starts_with('/'))
            resolved.clear();
        push(target);
    }
    return false;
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
    if (PassesForeignLink(path))
        RaiseFCreateError(path);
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
// temporary file is given the old file's owner, group and permissions for a rename: once it is
// written, since a write would take set-ID bits away again, and before it is flushed.
WrittenTemporary WriteTemporary(const Target &target, const FileWriter &write, TDurableFile &temporary,
                                bool allowUnnamed, bool takeOwner)
{
    if (!temporary.Create(allowUnnamed))
        RaiseFCreateError(target.Path);
    WrittenTemporary result;
    const bool written = temporary.Fill([&](int fd) {
        if (!write(fd))
            return false;
        if (takeOwner) {
            // Only another user's file can lose its owner; a group that cannot be kept is no
            // reason to leave the rename path.
            result.OwnerKept = ::fchown(fd, target.Status.st_uid, target.Status.st_gid) == 0 ||
                               target.Status.st_uid == ::geteuid();
            (void)!::fchmod(fd, target.Status.st_mode & 07777);
        }
        struct stat writtenStat;
        if (::fstat(fd, &writtenStat) != 0)
            return false;
        result.Size = static_cast<uint64_t>(writtenStat.st_size);
        return true;
    });
    if (!written) {
        if (target.Exists)
            RaiseWriteError(Msg::OldFileUnchanged, target.Path);
        RaiseWriteError();
    }
    return result;
}

// Names the unnamed temporary file under a journal that names it too. The journal is written
// first, so that a kill at any moment leaves either no name at all or a name the next start
// finds through the journal. A temporary file that had a name from the start is journalled
// under it. False when the file could have no name.
bool NameUnderJournal(TDurableFile &temporary, TSaveJournalEntry &entry, TSaveJournal &journal,
                      bool &journalled)
{
    struct stat temporaryStatus;
    if (::fstat(temporary.Fd(), &temporaryStatus) != 0)
        return false;
    entry.TemporaryDevice = temporaryStatus.st_dev;
    entry.TemporaryInode = temporaryStatus.st_ino;
    if (temporary.Named()) {
        entry.Temporary = Absolute(temporary.Name());
        journalled = !entry.Temporary.empty() && !entry.Target.empty() && journal.Begin(entry);
        return true;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = temporary.FreshName();
        struct stat taken;
        if (::lstat(name.c_str(), &taken) == 0)
            continue;
        entry.Temporary = Absolute(name);
        // A save goes ahead without a journal where none can be kept (no state folder, say), as
        // it always did; only the recovery after a kill is lost then.
        journalled = !entry.Temporary.empty() && !entry.Target.empty() && journal.Begin(entry);
        if (temporary.NameAs(name))
            return true;
        const int error = errno;
        if (journalled)
            journal.End();
        journalled = false;
        if (error != EEXIST)
            return false;
    }
    return false;
}

// The rename path: the complete temporary file takes the target's place in one step, so the
// target is at every moment either the old file or the new one. A file that replaces another
// needs a name of its own for the rename, and it gets it under a journal, as the in-place path's
// does: a kill between the naming and the rename then leaves a file the next start puts in the
// old one's place, rather than a stray one. False when an unnamed temporary file could not take
// the target's place, so that the caller writes a named one instead.
bool RenameIntoPlace(const Target &target, TDurableFile &temporary, uint64_t size, bool allowUnnamed)
{
    if (temporary.LinkAs(target.Name))
        return true;
    const bool unnamed = !temporary.Named();
    if (unnamed && errno != EEXIST) {
        // An unnamed file that cannot be linked at all (no /proc, for one) is written again as a
        // named temporary file.
        if (!allowUnnamed)
            RaiseFCreateError(target.Path);
        return false;
    }
    TSaveJournalEntry entry;
    TSaveJournal journal;
    bool journalled = false;
    struct stat status;
    if (::stat(target.Name.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
        entry.Target = Absolute(target.Name);
        entry.TargetDevice = status.st_dev;
        entry.TargetInode = status.st_ino;
        entry.OldSize = static_cast<uint64_t>(status.st_size);
        entry.NewSize = size;
        if (!NameUnderJournal(temporary, entry, journal, journalled)) {
            if (!allowUnnamed)
                RaiseFCreateError(target.Path);
            return false;
        }
    } else if (!temporary.GiveName()) {
        if (!allowUnnamed)
            RaiseFCreateError(target.Path);
        return false;
    }
    if (!temporary.Replace(target.Name)) {
        // The old file is still in place; the new contents went with their name, and their
        // journal goes too.
        if (journalled)
            journal.End();
        RaiseFCreateError(target.Path);
    }
    // After the rename the target is the new file, which the next start would leave alone, so
    // a kill before this line leaves nothing to do but remove the journal.
    if (journalled)
        journal.End();
    return true;
}

// The in-place path: the other names keep seeing the file, so its contents are replaced where
// they lie. The temporary file keeps the new contents under a name until they are copied, and a
// journal names both, so a copy cut short by a kill is finished at the next start
// (RecoverInterruptedSaves) and one cut short by a failing disk never loses both pictures. False
// when an unnamed temporary file could not be given a name, so that the caller writes a named one
// instead.
bool CopyIntoPlace(const Target &target, TDurableFile &temporary, uint64_t size, bool allowUnnamed)
{
    FileDescriptor file(::open(target.Name.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
    struct stat status;
    if (file.Get() < 0 || ::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode))
        RaiseFCreateError(target.Path);
    TSaveJournalEntry entry;
    entry.Target = Absolute(target.Name);
    entry.TargetDevice = status.st_dev;
    entry.TargetInode = status.st_ino;
    entry.OldSize = static_cast<uint64_t>(status.st_size);
    entry.NewSize = size;
    TSaveJournal journal;
    bool journalled = false;
    if (!NameUnderJournal(temporary, entry, journal, journalled)) {
        if (!allowUnnamed)
            RaiseFCreateError(target.Path);
        return false;
    }
    TCopy copied = TCopy::Torn;
    WithoutFileSizeSignal([&] {
        copied = CopyInto(temporary.Fd(), file.Get(), size);
        if (!file.Close() && copied == TCopy::Done)
            copied = TCopy::Torn;
    });
    if (copied == TCopy::Torn && journalled) {
        // The new contents stay beside the file with the journal, and the next start copies
        // them in, so the file is torn only until then.
        SyncFolder(target.Folder);
        ::close(temporary.Release());
        journal.Leave();
        RaiseWriteError(Msg::OldFileFinishedAtStart, target.Path);
    }
    if (copied == TCopy::Torn) {
        // Without a journal nothing would finish the copy later; the new contents are kept under
        // their name all the same, since the old ones are gone.
        SyncFolder(target.Folder);
        ::close(temporary.Release());
        RaiseWriteError();
    }
    // The temporary file goes before the journal, so that no kill leaves it without one.
    temporary.Discard();
    journal.End();
    if (copied == TCopy::Untouched)
        RaiseWriteError(Msg::OldFileUnchanged, target.Path);
    return true;
}

// Finishes the copy one journal describes, when its temporary file and its target are still
// the files it names; otherwise leaves the target alone. True when the journal is done with
// (finished, or nothing left to do); false when the copy failed again and the journal should
// stay for another start.
bool FinishCopy(const TSaveJournalEntry &entry)
{
    FileDescriptor temporary(::open(entry.Temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat temporaryStatus;
    const bool temporaryOurs = temporary.Get() >= 0 && ::fstat(temporary.Get(), &temporaryStatus) == 0 &&
                               S_ISREG(temporaryStatus.st_mode) &&
                               temporaryStatus.st_dev == entry.TemporaryDevice &&
                               temporaryStatus.st_ino == entry.TemporaryInode;
    // A temporary file that is not the journal's is somebody else's and is not removed.
    if (!temporaryOurs)
        return true;
    const std::string folder = ExtractFilePath(entry.Temporary);
    auto discardTemporary = [&] {
        ::unlink(entry.Temporary.c_str());
        SyncFolder(folder);
    };
    // The journal was written only after the temporary file was complete and flushed, so one
    // of another size was changed since.
    if (static_cast<uint64_t>(temporaryStatus.st_size) != entry.NewSize) {
        discardTemporary();
        return true;
    }
    FileDescriptor target(::open(entry.Target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat targetStatus;
    const bool targetSame = target.Get() >= 0 && ::fstat(target.Get(), &targetStatus) == 0 &&
                            S_ISREG(targetStatus.st_mode) && targetStatus.st_dev == entry.TargetDevice &&
                            targetStatus.st_ino == entry.TargetInode &&
                            (static_cast<uint64_t>(targetStatus.st_size) == entry.OldSize ||
                             static_cast<uint64_t>(targetStatus.st_size) == entry.NewSize);
    if (targetSame) {
        TCopy copied = TCopy::Torn;
        WithoutFileSizeSignal([&] { copied = CopyInto(temporary.Get(), target.Get(), entry.NewSize); });
        if (copied != TCopy::Done)
            return false;
    }
    discardTemporary();
    return true;
}

} // namespace

void ReplaceFile(const std::string &path, const FileWriter &write)
{
    const Target target = Examine(path);
    // The temporary file gets the permissions a new file gets (0666 less the umask), which is
    // what a first save should leave.
    TDurableFile temporary(target.Folder, ".ketto-save-", ".tmp", 0666);
    // A rename would part a file from its other hard links, so such a file is copied into. So is
    // a file whose owner the replacement cannot keep, which then keeps its owner, group and
    // permissions as they are; only writing the temporary file tells that.
    bool inPlace = target.Exists && target.Status.st_nlink > 1;
    for (bool allowUnnamed : {true, false}) {
        const WrittenTemporary written =
            WriteTemporary(target, write, temporary, allowUnnamed, target.Exists && !inPlace);
        inPlace = inPlace || !written.OwnerKept;
        if (inPlace ? CopyIntoPlace(target, temporary, written.Size, allowUnnamed)
                    : RenameIntoPlace(target, temporary, written.Size, allowUnnamed))
            return;
    }
    RaiseFCreateError(path);
}

void RecoverInterruptedSaves()
{
    for (TFoundJournal &journal : TakeAbandonedJournals(SaveJournalFolder())) {
        if (!journal.Readable || FinishCopy(journal.Entry))
            RemoveJournal(journal);
        else
            ::close(journal.Fd);
    }
}
