#include "widgets/application.h"
#include "widgets/form_style.h"

#include <QFileInfo>
#include <QListView>
#include <QMessageBox>
#include <QPixmap>
#include <QStyle>
#include <QTimer>
#include <QWidget>

#include <filesystem>
#include <iterator>

#include "platform/memory.h"

TApplication *Application = nullptr;
const char *const kDesktopId = "io.github.ketto.Ketto";

namespace {
const char *const kFontFace = "ＭＳ Ｐゴシック";
}

// The heap is set up before the toolkit starts threads of its own, so that they share it.
TApplication::TApplication(int &argc, char **argv)
    : qt_((KeepFreedMemoryForReuse(), std::make_unique<QApplication>(argc, argv)))
{
    Application = this;
    // Closing the main window ends the program even while the stamp list window is shown.
    qt_->setQuitOnLastWindowClosed(false);
}

TApplication::~TApplication()
{
    for (auto it = forms_.rbegin(); it != forms_.rend(); ++it)
        delete *it;
    forms_.clear();
    if (Application == this)
        Application = nullptr;
}

void TApplication::Initialize()
{
    title_ = ApplicationTitleFromPath(ExeName());
    QFont::insertSubstitution(kFontFace, "IPAPGothic");
    // The desktop file name lets a Wayland compositor match the windows to the menu entry.
    QGuiApplication::setDesktopFileName(kDesktopId);
    // Every window, message box and file dialog shows the application icon unless it has one
    // of its own. Looking it up in the icon theme and decoding it takes longer than making a
    // window, so it is set from the event loop, once the windows made until then have been
    // sent to the screen; each takes it on at once, and every later window has it from the
    // start.
    QTimer::singleShot(0, qt_.get(), [] { QApplication::setWindowIcon(ApplicationIcon()); });
    QApplication::setStyle(new TFormStyle(QApplication::style()->name()));
}

int TApplication::Run()
{
    if (!mainForm_)
        return 0;
    mainForm_->show();
    return qt_->exec();
}

std::string TApplication::ExeName() const
{
    // The kernel's link names the real program file even when it was started through a
    // symbolic link, so the plug-ins are found beside the program and not beside the link.
    return QCoreApplication::applicationFilePath().toStdString();
}

void TApplication::ShowException(const EPlatformError &error)
{
    if (QWidget *grabber = QWidget::mouseGrabber())
        grabber->releaseMouse();
    const QString text = QString::fromStdString(error.Message()) + ".";
    if (ErrorSink) {
        ErrorSink(title_, text);
        return;
    }
    QMessageBox box(QMessageBox::Critical, title_, text, QMessageBox::Ok,
                    QApplication::activeWindow());
    box.exec();
}

std::string StartupFile(int argc, char **argv)
{
    if (argc < 2 || !argv[1] || !*argv[1])
        return {};
    std::string name = argv[1];
    // The stamp list window may change the working directory later, so a relative name is
    // made full while it still means what the user typed.
    if (name.front() != '/') {
        std::error_code error;
        const std::string here = std::filesystem::current_path(error).string();
        if (!error)
            name = (here == "/" ? here : here + "/") + name;
    }
    return name;
}

QString ApplicationTitleFromPath(const std::string &path)
{
    QString name = QFileInfo(QString::fromStdString(path)).fileName();
    const qsizetype dot = name.indexOf('.');
    if (dot >= 0)
        name.truncate(dot);
    if (name.size() > 1)
        name = name.left(1) + name.mid(1).toLower();
    return name;
}

QIcon ApplicationIcon()
{
    // Two sizes only: a window system is handed every size an icon has, each decoded at start-up,
    // and these two cover a title bar or task bar and, scaled, a window switcher.
    constexpr int kSizes[] = {32, 128};
    const QIcon themed = QIcon::fromTheme(kDesktopId);
    // A theme entry that only has the scalable drawing gives no pixels where Qt's SVG support
    // is not installed, so the theme's icon counts only when it can be drawn.
    if (!themed.isNull()) {
        QIcon chosen;
        for (int size : kSizes)
            if (const QPixmap pixmap = themed.pixmap(size, size); !pixmap.isNull())
                chosen.addPixmap(pixmap);
        if (static_cast<size_t>(chosen.availableSizes().size()) == std::size(kSizes))
            return chosen;
    }
    QIcon builtIn;
    for (int size : kSizes)
        builtIn.addFile(QString(":/icons/%1x%1/apps/%2.png").arg(size).arg(kDesktopId), QSize(size, size));
    return builtIn;
}

QFont FormFont(int pixelSize)
{
    QFont font(kFontFace);
    font.setPixelSize(pixelSize);
    return font;
}

QColor ToQColor(TColor colour)
{
    return QColor(colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF);
}

void ApplyFormLook(QWidget *form, const QColor &text)
{
    form->setFont(FormFont(12));
    QPalette palette = form->palette();
    palette.setColor(QPalette::Window, ToQColor(clTeal));
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Text, text);
    form->setPalette(palette);
    form->setAutoFillBackground(true);
}

void SetControlColour(QWidget *control, TColor colour)
{
    QPalette palette = control->palette();
    palette.setColor(QPalette::Base, ToQColor(colour));
    palette.setColor(QPalette::Window, ToQColor(colour));
    palette.setColor(QPalette::Button, ToQColor(colour));
    control->setPalette(palette);
    control->setAutoFillBackground(true);
}

void SetItemHeight(QListView *list, int height, const QColor &text)
{
    list->setStyleSheet(QString("QListView { color: %1; } QListView::item { height: %2px; padding: 0px; }")
                            .arg(text.name())
                            .arg(height));
}
