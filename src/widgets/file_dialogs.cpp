#include "widgets/file_dialogs.h"

#include <QAbstractItemView>
#include <QCompleter>

#include "widgets/file_icons.h"

namespace {

QFileDialog *MakeFileDialog(QWidget *parent, QFileDialog::AcceptMode mode, QFileDialog::FileMode files,
                            const QString &nameFilter)
{
    auto *dialog = new QFileDialog(parent);
    // The dialog does not own its icon provider, so the provider goes with the dialog.
    auto *icons = new TNameOnlyIconProvider;
    QObject::connect(dialog, &QObject::destroyed, [icons] { delete icons; });
    dialog->setIconProvider(icons);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setAcceptMode(mode);
    dialog->setFileMode(files);
    dialog->setNameFilter(nameFilter);
    return dialog;
}

} // namespace

QFileDialog *MakeOpenDialog(QWidget *parent, const QString &nameFilter)
{
    return MakeFileDialog(parent, QFileDialog::AcceptOpen, QFileDialog::ExistingFile, nameFilter);
}

QFileDialog *MakeSaveDialog(QWidget *parent, const QString &nameFilter, const QString &defaultSuffix)
{
    QFileDialog *dialog = MakeFileDialog(parent, QFileDialog::AcceptSave, QFileDialog::AnyFile, nameFilter);
    dialog->setDefaultSuffix(defaultSuffix);
    return dialog;
}

bool ExecFileDialog(QFileDialog &dialog)
{
    const bool confirmed = dialog.exec() == QDialog::Accepted;
    // A dialog kept between showings can leave its file-name completer open after Return
    // accepted it, and that popup would then hold the keyboard.
    for (QCompleter *completer : dialog.findChildren<QCompleter *>())
        if (completer->popup())
            completer->popup()->hide();
    return confirmed;
}

std::string ConfirmedFile(const QFileDialog &dialog)
{
    const QStringList files = dialog.selectedFiles();
    return files.isEmpty() ? std::string() : files.first().toStdString();
}
