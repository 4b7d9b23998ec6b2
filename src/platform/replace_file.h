#pragma once

#include <string>

#include "platform/durable_file.h"

// Durable replacement of a file's contents. `write` puts the new contents into the descriptor it
// is given and answers whether every write succeeded; it may be called more than once, each
// time on a fresh, empty file. The old file is never destroyed on the way: the new contents go
// to a temporary file in the same folder, which is flushed and then takes the old file's place,
// with the old file's permissions. A path that is a symbolic link replaces the file it names.
// Throws EFCreateError (with the path as given) when the file cannot be created, and
// EWriteError when writing falls short; the old file stays as it was then, no temporary file
// remains, and the message says the old file is unchanged.
//
// A file with other hard links, or one whose owner a rename could not keep, is written in
// place: the complete new contents are copied over the old ones, under a journal in the user's
// state folder (see save_journal.h). A process killed during that copy leaves the journal and
// the new contents beside the file, and RecoverInterruptedSaves at the next start finishes the
// copy. A disk that fails during the copy leaves them the same way, and the message says so.
// A file that replaces another by a rename is named under the same kind of journal just before
// the rename, so that a process killed between the two leaves no stray file: the next start
// puts the complete new contents in the old file's place.
void ReplaceFile(const std::string &path, const FileWriter &write);
// Finishes every save that a process killed during its copy, or before its rename, left
// unfinished, for the files that are still the ones it was writing and have not been changed
// since; other files are left alone. Journals and temporary files of such saves are removed
// either way, unless the copy fails again, when both stay for another start. Saves that a running copy of the
// program is making are not touched. Called at start, before any window.
void RecoverInterruptedSaves();
