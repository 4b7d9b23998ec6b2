/*
 * Builds each modal question as a QMessageBox on the stack, runs it until the user answers, and
 * maps the button that closed it to the enum the caller receives.
 */
#include "widgets/question_box.h"

#include <QFileInfo>
#include <QDateTime>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>

const char *const kSaveChangesTitle = "Save Changes";

TSaveAnswer AskSaveChanges(QWidget *parent, const std::string &fileName)
{
    // Only the file's own name is shown: a long folder would push the question off the box.
    const QString name = QFileInfo(QString::fromStdString(fileName)).fileName();
    // With no save file the name is empty, so the question speaks of the canvas instead.
    const QString text = name.isEmpty()
                             ? QStringLiteral("Save the changes to the canvas before closing?")
                             : QStringLiteral("Save the changes to \u201C%1\u201D before closing?").arg(name);
    QMessageBox box(QMessageBox::Warning, QString::fromUtf8(kSaveChangesTitle), text,
                    QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, parent);
    box.setInformativeText(QStringLiteral("If you don't save, your changes will be lost."));
    box.setDefaultButton(QMessageBox::Save);
    box.setEscapeButton(QMessageBox::Cancel);
    switch (box.exec()) {
    case QMessageBox::Save:
        return TSaveAnswer::Save;
    case QMessageBox::Discard:
        return TSaveAnswer::Discard;
    // Cancel and any other result, such as an Escape press, give Cancel.
    default:
        return TSaveAnswer::Cancel;
    }
}

const char *const kRestoreCopyTitle = "Recover Canvas";

TRestoreAnswer AskRestoreCopy(QWidget *parent, int64_t modified)
{
    // modified is in nanoseconds, so dividing by one million gives the milliseconds Qt expects;
    // 5'000'000 ns becomes 5 ms.
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(modified / 1'000'000);
    QMessageBox box(QMessageBox::Question, QString::fromUtf8(kRestoreCopyTitle),
                    QStringLiteral("Ketto did not end cleanly last time. Restore the unsaved canvas "
                                   "it kept at %1?")
                        .arg(QLocale().toString(when, QLocale::ShortFormat)),
                    QMessageBox::NoButton, parent);
    // Custom buttons are added, so the answer is read from clickedButton below rather than from
    // the value exec returns.
    QPushButton *restore = box.addButton(QStringLiteral("&Restore"), QMessageBox::AcceptRole);
    QPushButton *discard = box.addButton(QStringLiteral("&Discard"), QMessageBox::DestructiveRole);
    QPushButton *later = box.addButton(QStringLiteral("&Later"), QMessageBox::RejectRole);
    box.setInformativeText(QStringLiteral("If you discard it, the unsaved canvas is lost. Later keeps "
                                          "it for the next start."));
    box.setDefaultButton(restore);
    box.setEscapeButton(later);
    box.exec();
    if (box.clickedButton() == restore)
        return TRestoreAnswer::Restore;
    if (box.clickedButton() == discard)
        return TRestoreAnswer::Discard;
    // Later, and any other way of closing the box, keeps the copy.
    return TRestoreAnswer::Keep;
}
