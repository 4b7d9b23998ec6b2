#include "widgets/question_box.h"

#include <QFileInfo>
#include <QMessageBox>

const char *const kSaveChangesTitle = "Save Changes";

TSaveAnswer AskSaveChanges(QWidget *parent, const std::string &fileName)
{
    // Only the file's own name is shown: a long folder would push the question off the box.
    const QString name = QFileInfo(QString::fromStdString(fileName)).fileName();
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
    default:
        return TSaveAnswer::Cancel;
    }
}
