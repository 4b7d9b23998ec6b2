#include "platform/save_journal.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/durable_file.h"
#include "platform/files.h"
#include "platform/text.h"

namespace {

// The record is a list of fields, each ended by a zero byte, so that any path can be held
// whatever characters it has. The last field says the record is whole.
constexpr const char kHeader[] = "ketto save journal 1";
constexpr const char kTrailer[] = "end";
constexpr const char kPrefix[] = "save-";
constexpr const char kSuffix[] = ".journal";

std::string Encode(const TSaveJournalEntry &entry)
{
    std::string text;
    auto field = [&text](const std::string &value) {
        text += value;
        text += '\0';
    };
    field(kHeader);
    field(entry.Target);
    field(entry.Temporary);
    for (uint64_t number : {entry.TargetDevice, entry.TargetInode, entry.OldSize, entry.NewSize,
                            entry.TemporaryDevice, entry.TemporaryInode})
        field(std::to_string(number));
    field(kTrailer);
    return text;
}

bool Decode(const std::string &text, TSaveJournalEntry &entry)
{
    std::vector<std::string> fields;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\0', at);
        if (end == std::string::npos)
            return false;
        fields.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (fields.size() != 10 || fields[0] != kHeader || fields[9] != kTrailer)
        return false;
    uint64_t numbers[6];
    for (int i = 0; i < 6; ++i) {
        const std::string &field = fields[size_t(3 + i)];
        const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), numbers[i]);
        if (error != std::errc() || end != field.data() + field.size() || field.empty())
            return false;
    }
    entry.Target = fields[1];
    entry.Temporary = fields[2];
    entry.TargetDevice = numbers[0];
    entry.TargetInode = numbers[1];
    entry.OldSize = numbers[2];
    entry.NewSize = numbers[3];
    entry.TemporaryDevice = numbers[4];
    entry.TemporaryInode = numbers[5];
    return entry.Target.starts_with('/') && entry.Temporary.starts_with('/');
}

bool ReadWhole(int fd, std::string &text)
{
    char buffer[4096];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        text.append(buffer, size_t(n));
        at += n;
        // A record is a few hundred bytes; anything far longer is no record of ours.
        if (text.size() > (1 << 20))
            return false;
    }
}

} // namespace

std::string SaveJournalFolder()
{
    const char *state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/')
        return std::string(state) + "/ketto";
    const char *home = std::getenv("HOME");
    if (home && home[0] == '/')
        return std::string(home) + "/.local/state/ketto";
    return {};
}

TSaveJournal::~TSaveJournal()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool TSaveJournal::Begin(const TSaveJournalEntry &entry)
{
    const std::string folder = SaveJournalFolder();
    if (folder.empty() || !MakePrivateFolders(folder))
        return false;
    const std::string text = Encode(entry);
    // The record is written unnamed and locked, and linked under its name only once it is
    // durable, so a start that looks at the folder meanwhile sees either nothing or a whole
    // record it cannot take. Where a file cannot be unnamed, it is locked before it is written.
    TDurableFile record(folder, kPrefix, kSuffix, 0600);
    if (!record.Create(true) || ::flock(record.Fd(), LOCK_EX) != 0 ||
        !record.Fill([&text](int fd) { return WriteAll(fd, text.data(), text.size()); }) || !record.GiveName())
        return false;
    SyncFolder(folder);
    name_ = record.Name();
    fd_ = record.Release();
    return true;
}

void TSaveJournal::End()
{
    if (fd_ < 0)
        return;
    // A record that outlived its save would have the next start copy old contents over a file
    // saved again since, so its removal is made durable before the save counts as done.
    ::unlink(name_.c_str());
    SyncFolder(ExtractFilePath(name_));
    Leave();
}

void TSaveJournal::Leave()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    name_.clear();
}

std::vector<TFoundJournal> TakeAbandonedJournals(const std::string &folder)
{
    std::vector<TFoundJournal> found;
    DIR *dir = folder.empty() ? nullptr : ::opendir(folder.c_str());
    if (!dir)
        return found;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix))
            continue;
        TFoundJournal journal;
        journal.Name = folder + "/" + std::string(name);
        journal.Fd = ::open(journal.Name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (journal.Fd < 0)
            continue;
        struct stat st;
        if (::fstat(journal.Fd, &st) != 0 || !S_ISREG(st.st_mode) ||
            ::flock(journal.Fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(journal.Fd);
            continue;
        }
        std::string text;
        journal.Readable = ReadWhole(journal.Fd, text) && Decode(text, journal.Entry);
        if (!journal.Readable)
            journal.Entry = {};
        found.push_back(std::move(journal));
    }
    ::closedir(dir);
    return found;
}

void RemoveJournal(TFoundJournal &journal)
{
    ::unlink(journal.Name.c_str());
    SyncFolder(ExtractFilePath(journal.Name));
    if (journal.Fd >= 0)
        ::close(journal.Fd);
    journal.Fd = -1;
}
