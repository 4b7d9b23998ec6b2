// The question asked before unsaved work could be lost.
#pragma once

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
