// The record a save keeps while it copies new contents into an existing file in place. Such a
// copy cannot be made in one step, so a kill or a power cut in the middle of it would leave a
// file that is neither picture. The record names the file and the complete new contents beside
// it, so that the next start can finish the copy; it lives in the user's state folder, where the
// next start finds it whichever folder the file was in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TSaveJournalEntry {
    // Absolute paths of the file being written and of the complete new contents.
    std::string Target;
    std::string Temporary;
    // The file being written, as it was when the copy began. While the copy runs the file has
    // its old size or the new one, and the next start finishes only a file that still has one
    // of them, so a file that was replaced or changed since is left alone.
    uint64_t TargetDevice = 0;
    uint64_t TargetInode = 0;
    uint64_t OldSize = 0;
    uint64_t NewSize = 0;
    // The temporary file, so that a file put under its name since is never copied from.
    uint64_t TemporaryDevice = 0;
    uint64_t TemporaryInode = 0;
};

// The folder the records are kept in: $XDG_STATE_HOME/ketto, or ~/.local/state/ketto where that
// variable is unset or not an absolute path. Empty when neither can be told.
std::string SaveJournalFolder();

// One record, held locked by this process from Begin until it is closed, so that a start of
// another copy of the program never takes a save in progress for an interrupted one. The lock
// goes with the process, so a killed save's record is free for the next start.
class TSaveJournal {
public:
    TSaveJournal() = default;
    ~TSaveJournal();
    TSaveJournal(const TSaveJournal &) = delete;
    TSaveJournal &operator=(const TSaveJournal &) = delete;

    // Writes the record and makes it durable; it appears under its name only when complete.
    // False when it cannot be written (no state folder, a full disk, ...); nothing is left then.
    bool Begin(const TSaveJournalEntry &entry);
    // Removes the record durably, once the copy is complete or was never started.
    void End();
    // Lets go of the record without removing it, so that the next start finishes the copy.
    void Leave();

private:
    int fd_ = -1;
    std::string name_;
};

// A record found in the folder, locked by the caller for as long as it lives.
struct TFoundJournal {
    std::string Name;
    int Fd = -1;
    // False when the record is damaged or incomplete; Entry is then empty.
    bool Readable = false;
    TSaveJournalEntry Entry;
};

// The records in the folder that no running process holds, each locked for the caller, who
// closes Fd when done. Records of saves still in progress are left out.
std::vector<TFoundJournal> TakeAbandonedJournals(const std::string &folder);
// Removes a found record durably and closes it.
void RemoveJournal(TFoundJournal &journal);
