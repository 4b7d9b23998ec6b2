// The question asked before unsaved work could be lost.
#pragma once

#include <cstdint>
#include <string>

class QWidget;

enum class TSaveAnswer { Save, Discard, Cancel };

// Asks, modally over parent, whether to save the canvas's changes before it is closed, with the
// platform's standard Save, Discard and Cancel buttons. Save is the default button, and Escape
// or the box's own close button answer Cancel, so that nothing is lost by a stray key. fileName
// is the canvas's save file, or "" when it has none.
TSaveAnswer AskSaveChanges(QWidget *parent, const std::string &fileName);

// The box's title, which the tests and the real-window test look for.
extern const char *const kSaveChangesTitle;

enum class TRestoreAnswer { Restore, Discard, Keep };

// Asks, modally over parent, whether to restore the canvas a run that did not end cleanly left
// unsaved, last changed at `modified` (nanoseconds since the epoch). Restore is the default
// button. Escape and the box's own close button keep the copy for a later start rather than
// discard it, so that a stray key loses nothing.
TRestoreAnswer AskRestoreCopy(QWidget *parent, int64_t modified);

extern const char *const kRestoreCopyTitle;
