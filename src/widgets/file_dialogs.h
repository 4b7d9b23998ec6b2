// The file dialogs: Qt's own widget dialog, the same on every desktop, set up so that no folder
// can freeze it, and shown so that it gives the keyboard back when it closes.
#pragma once

#include <QFileDialog>
#include <QString>

#include <string>

// A dialog for opening an existing file, or for saving under any name; nameFilter is Qt's
// "Description (*.a *.b)" form. The dialog judges entries by their names only.
QFileDialog *MakeOpenDialog(QWidget *parent, const QString &nameFilter);
QFileDialog *MakeSaveDialog(QWidget *parent, const QString &nameFilter, const QString &defaultSuffix);

// Shows the dialog modally and tells whether the user confirmed a file.
bool ExecFileDialog(QFileDialog &dialog);

// The file the user confirmed in the dialog, as a full path, or "" when there is none.
std::string ConfirmedFile(const QFileDialog &dialog);
