// Durable files: a new file is written completely in the folder it belongs in and flushed before
// anything else is touched, and only then takes its name or the place of the file it replaces,
// so that a crash, a kill or a power cut at any moment leaves either what was there before or
// the whole new file, never a part of one. Saves, their journals and the recovery copy of the
// canvas are all written this way.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/files.h"

// Puts a file's contents into the descriptor and answers whether every write succeeded.
using FileWriter = std::function<bool(int fd)>;


// `length` random lower-case letters and digits, for names no other file is likely to have.
// Every such name the program makes comes from here. The randomness comes from the kernel, so
// that processes forked from one another, and threads, never draw the same names in step.
std::string RandomName(size_t length);

// Runs `work` with the file-size signal blocked for the calling thread: a write past
// RLIMIT_FSIZE then fails with EFBIG, as a full disk would, instead of ending the process.
void WithoutFileSizeSignal(const std::function<void()> &work);

// A new file in a folder, made exclusively, written through a FileWriter and flushed, then put
// under a name. It is removed on every way out (including the destructor) unless it was put in
// place or let go of.
class TDurableFile {
public:
    // The file is made in `folder` ("" is the current folder), with `mode` less the umask. The
    // names it may be given are `prefix`, random letters and `suffix`.
    TDurableFile(std::string folder, std::string prefix, std::string suffix, unsigned mode);
    ~TDurableFile();
    TDurableFile(const TDurableFile &) = delete;
    TDurableFile &operator=(const TDurableFile &) = delete;

    // Makes the file afresh, dropping any made before. With `allowUnnamed`, and where the file
    // system allows it, the file has no name until it is complete, so a kill at any moment
    // leaves nothing behind; otherwise it is made exclusively under a fresh name. False, with
    // errno, when no file can be made.
    bool Create(bool allowUnnamed);
    // Makes the file under exactly `name` (a path), which nobody but the caller uses: a file left
    // there by an earlier attempt of the caller's is replaced. A symbolic link at the name is
    // never followed.
    bool CreateAs(const std::string &name);
    // Writes the contents through `write` and flushes them, with the file-size signal blocked.
    // False when either fails; the file is then gone.
    bool Fill(const FileWriter &write);
    // Puts the file in the place of `target` in one step and makes the change durable; the file
    // is closed then. False, with the file gone and the target as it was, when the file has no
    // name or the rename fails.
    bool Replace(const std::string &target);
    // Puts an unnamed file straight under the target's name, durably, and closes it, which only
    // works where nothing has that name yet: no other name ever appears then. False, with errno,
    // when the name is taken or the file has a name already; the file stays as it was.
    bool LinkAs(const std::string &target);

    int Fd() const { return fd_; }
    bool Named() const { return !name_.empty(); }
    const std::string &Name() const { return name_; }
    // A fresh name for the file in its folder, which may still be taken.
    std::string FreshName() const;
    // Gives an unnamed file the name chosen; false, with errno, when it cannot have it.
    bool NameAs(const std::string &name);
    // Gives an unnamed file a fresh name of its own in the folder; a named one keeps its name.
    bool GiveName();
    // Closes the file, reporting whether the close succeeded; a named file keeps its name.
    bool Close();
    // Lets go of the file as it stands, under its name, and hands over its descriptor, which the
    // caller closes.
    int Release();
    // Removes the file and its name, if it still has them.
    void Discard();

private:
    std::string folder_;
    std::string prefix_;
    std::string suffix_;
    unsigned mode_;
    int fd_ = -1;
    std::string name_;
};
