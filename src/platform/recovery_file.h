// The recovery copy of an unsaved canvas: a file in the user's state folder (the folder the save
// journals use), kept up to date while the canvas has changes that no file holds, so that a
// crash, a kill or a power cut loses at most the last few seconds of work.
//
// Each running program has at most one copy, "recovery-NAME.bmp", and holds a lock file beside
// it, "recovery-NAME.lock", locked with flock for as long as the program runs. The lock goes with
// the process, so a copy whose lock can be taken was left by a program that did not end
// cleanly, and only such copies are ever offered back. The copy is replaced durably
// (durable_file.h): the new contents go to "recovery-NAME.tmp", which is flushed, renamed over
// the copy, and the folder flushed after it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/durable_file.h"

// Puts the copy's contents into the descriptor and answers whether every write succeeded.
using TRecoveryWriter = FileWriter;

// A copy that a program which did not end cleanly left behind, locked by whoever found it for
// as long as this object lives, so that two starts never offer the same copy.
class TLeftoverCopy {
public:
    TLeftoverCopy() = default;
    TLeftoverCopy(std::string path, int64_t modified, int lockFd);
    ~TLeftoverCopy();
    TLeftoverCopy(TLeftoverCopy &&other) noexcept;
    TLeftoverCopy &operator=(TLeftoverCopy &&other) noexcept;
    TLeftoverCopy(const TLeftoverCopy &) = delete;
    TLeftoverCopy &operator=(const TLeftoverCopy &) = delete;

    const std::string &Path() const { return path_; }
    // When the copy was last written, in nanoseconds since the epoch.
    int64_t Modified() const { return modified_; }
    bool Held() const { return lockFd_ >= 0; }
    // Removes the copy and its lock file durably; the user declined it, or it was taken over.
    void Remove();
    // Lets go of the lock without removing anything, so that a later start offers it again.
    void Release();

private:
    friend class TRecoveryFile;
    std::string path_;
    int64_t modified_ = 0;
    int lockFd_ = -1;
};

// The copies in the state folder that no running program holds, newest first, each locked for
// the caller. Temporary files that a killed write left are removed on the way.
std::vector<TLeftoverCopy> FindLeftoverCopies();

// This program's own copy. Nothing is made in the state folder until the first write. Write may
// run on a worker thread; the other members must not run while a write does.
class TRecoveryFile {
public:
    TRecoveryFile() = default;
    // A clean end: the copy and the lock file go.
    ~TRecoveryFile();
    TRecoveryFile(const TRecoveryFile &) = delete;
    TRecoveryFile &operator=(const TRecoveryFile &) = delete;

    // Replaces the copy with what `write` puts in the file, durably. False, with no temporary
    // file left and the previous copy untouched, when the state folder cannot be made or a
    // write or flush fails.
    bool Write(const TRecoveryWriter &write);
    // Removes the copy durably; the lock stays, as the program still runs.
    void Remove();
    // Makes a leftover copy this program's own by renaming it, so that what was restored from
    // it stays safe without being written again. The leftover's lock file goes; on failure the
    // leftover stays where it was, still held.
    bool Adopt(TLeftoverCopy &leftover);

    bool Exists() const { return exists_; }
    // The copy's path; empty until the program has claimed a name.
    const std::string &Path() const { return path_; }

private:
    bool Claim();

    std::string folder_;
    std::string base_;
    std::string path_;
    int lockFd_ = -1;
    bool exists_ = false;
};

// Lowers the calling thread's scheduling priority, for work such as writing the copy that can
// wait while the user's input cannot: on a busy machine such a thread would otherwise take the
// user-interface thread's turns on the processor.
void LowerThreadPriority();
