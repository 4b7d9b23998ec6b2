#include "canvas_window/canvas_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenuBar>
#include <QScrollArea>
#include <QScreen>
#include <QScrollBar>

#include <algorithm>

#include "canvas_window/recovery_keeper.h"
#include "canvas_window/stamp_outline.h"
#include "canvas_window/stamp_shaper.h"
#include "image_loading/picture_cache.h"
#include "image_loading/spi_loader.h"
#include "stamp_list_window/stamp_list_window.h"
#include "widgets/application.h"
#include "widgets/file_dialogs.h"
#include "widgets/keys.h"

TForm1 *Form1 = nullptr;


TForm1::TForm1()
{
    SetUpWindow();
    BuildCanvas();
    BuildStampOutline();
    BuildStagingImage();
    // The plug-ins are loaded before the dialogs are built, whose filter lists the files the
    // plug-ins name.
    if (!PluginsLater())
        TakePlugins(Application->ExeName());
    BuildMenu();
    resize(408, 438);
    setAcceptDrops(true);
    // Made before FormCreate, which takes the first canvas as the kept one and so tells the
    // keeper that no copy is needed yet.
    BuildRecoveryKeeper();
    Guard([this] { FormCreate(this); });
}

void TForm1::SetUpWindow()
{
    setWindowTitle("Ketto");
    move(64, 52);
    setFont(FormFont(12));
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, ToQColor(clTeal));
    setPalette(palette);
}

void TForm1::BuildCanvas()
{
    // The canvas sits at the client area's left edge: the whole canvas is visible and reachable,
    // and the window scrolls only when the canvas is larger than the client area.
    scrollBox_ = new QScrollArea(this);
    scrollBox_->setFrameShape(QFrame::NoFrame);
    scrollBox_->setFocusPolicy(Qt::NoFocus);
    scrollBox_->setWidgetResizable(false);
    scrollBox_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    scrollBox_->viewport()->setAutoFillBackground(true);
    scrollBox_->viewport()->setPalette(palette());
    scrollBox_->horizontalScrollBar()->setFocusPolicy(Qt::NoFocus);
    scrollBox_->verticalScrollBar()->setFocusPolicy(Qt::NoFocus);
    setCentralWidget(scrollBox_);

    Image1 = new TImage;
    Image1->resize(105, 105);
    scrollBox_->setWidget(Image1);
    Image1->OnMouseDown = [this](Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y) {
        Image1MouseDown(Image1, button, shift, x, y);
    };
    Image1->OnMouseMove = [this](Qt::MouseButtons buttons, Qt::KeyboardModifiers, int x, int y) {
        Image1MouseMove(Image1, buttons, x, y);
    };
    Image1->OnMouseUp = [this](Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y) {
        Image1MouseUp(Image1, button, shift, x, y);
    };
}

void TForm1::BuildStampOutline()
{
    // The outline peeks at the next stamp as a press works it out, and finds its picture
    // through the same cache as the press, quickly when kept and otherwise once the pointer
    // rests.
    StampOutline = new TStampOutline(
        this, *Image1,
        [this](int x, int y, const TStampOutline::TPictureLookup &picture) -> std::optional<TRect> {
            if (!Form2)
                return std::nullopt;
            const std::optional<TNextStamp> next = NextStamp(x, y, true, picture);
            return next ? std::optional(next->At.Changed()) : std::nullopt;
        },
        [](const std::string &name) {
            NeedPlugins();
            return KeptPicture(SpiLoader, PictureCache, name);
        },
        [](const std::string &name) {
            NeedPlugins();
            return LoadPicture(SpiLoader, &PictureCache, name).Picture;
        });
    Image1->OnMouseLeave = [this] { StampOutline->Hide(); };
}

void TForm1::BuildStagingImage()
{
    Image2 = new TImage(this);
    Image2->resize(105, 105);
    Image2->hide();
}

void TForm1::BuildRecoveryKeeper()
{
    RecoveryCopy = new TRecoveryKeeper({[this]() -> const TBitmap & { return Image1->Canvas().Bitmap(); },
                                        [this] { return changes_; }, [this] { return HasUnsavedChanges(); }},
                                       this);
}

TForm1::~TForm1()
{
    // The canvas may be told that the pointer left it while the window's children are taken
    // down, after the outline it would tell has gone.
    Image1->OnMouseLeave = nullptr;
    // The dialogs go first, while the icon provider they use still exists.
    delete OpenDialog1;
    delete SaveDialog1;
}

void TForm1::BuildMenu()
{
    MainMenu1 = menuBar();
    auto item = [this](QMenu *menu, const char *caption, QKeySequence shortcut,
                       void (TForm1::*handler)(QObject *)) {
        QAction *action = menu->addAction(QString::fromUtf8(caption));
        action->setShortcut(shortcut);
        if (handler)
            connect(action, &QAction::triggered, this, Handler(this, handler));
        return action;
    };
    File1 = MainMenu1->addMenu("&FIle");
    New1 = item(File1, "&New", QKeySequence(Qt::CTRL | Qt::Key_N), &TForm1::New1Click);
    N1 = File1->addSeparator();
    OPen1 = item(File1, "&Open...", QKeySequence(Qt::Key_F3), &TForm1::OPen1Click);
    Save1 = item(File1, "&Save", QKeySequence(Qt::Key_F2), &TForm1::Save1Click);
    Saveas1 = item(File1, "Save &as...", QKeySequence(Qt::CTRL | Qt::Key_S), &TForm1::Saveas1Click);
    N2 = File1->addSeparator();
    Quit1 = item(File1, "&Quit", QKeySequence(Qt::CTRL | Qt::Key_Q), nullptr);
    // Quit ends the program the way closing the canvas window does.
    connect(Quit1, &QAction::triggered, this, &QWidget::close);

    Edit1 = MainMenu1->addMenu("&Edit");
    Undo1 = item(Edit1, "&Undo", QKeySequence(Qt::CTRL | Qt::Key_Z), &TForm1::Undo1Click);
    Redo1 = item(Edit1, "&Redo", QKeySequence(Qt::CTRL | Qt::Key_Y), &TForm1::Redo1Click);
    // Ctrl+Shift+Z as well, as many Linux programs have it.
    Redo1->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Y), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z)});
    N4 = Edit1->addSeparator();
    Copy1 = item(Edit1, "&Copy", QKeySequence(Qt::CTRL | Qt::Key_C), &TForm1::Copy1Click);
    NewPaste1 = item(Edit1, "&Paste", QKeySequence(Qt::CTRL | Qt::Key_V), &TForm1::NewPaste1Click);

    View1 = MainMenu1->addMenu("&Window");
    File2 = item(View1, "&File", QKeySequence(), &TForm1::File2Click);
    N3 = View1->addSeparator();
    Adjust1 = item(View1, "&Adjust", QKeySequence(Qt::Key_F5), &TForm1::Adjust1Click);
    N5 = View1->addSeparator();
    StampOutline1 = View1->addAction("Stamp &Outline");
    StampOutline1->setCheckable(true);
    StampOutline1->setChecked(StampOutline->Enabled());
    connect(StampOutline1, &QAction::toggled, this, [this](bool on) { StampOutline->SetEnabled(on); });
    Shaper = new TStampShaper(this, MainMenu1, View1->menuAction());
    connect(Shaper, &TStampShaper::Changed, StampOutline, [this] { StampOutline->Refresh(); });
    UpdateUndoItems();
}

int TForm1::MenuHeight() const { return menuBar()->sizeHint().height(); }
int TForm1::ClientWidth() const { return width(); }
int TForm1::ClientHeight() const { return height() - MenuHeight(); }
void TForm1::SetClientWidth(int width) { resize(width, height()); }
void TForm1::SetClientHeight(int height) { resize(width(), height + MenuHeight()); }

void TForm1::FormCreate(QObject *)
{
    Image1->SetWidth(400);
    Image1->SetHeight(400);
    HasFileName = 0;
    StampIndex = 0;
    PatBlt(Image1->Canvas(), 0, 0, 400, 400, BLACKNESS);
    SetClientWidth(400);
    SetClientHeight(400);
    MarkCanvasSaved();
}

void TForm1::FollowStampList(TForm2 *list)
{
    connect(list, &TForm2::PositionReset, this, [this] {
        StampIndex = 0;
        StampOutline->Refresh();
    });
    connect(list, &TForm2::EntryChosen, this, [this, list](int row) {
        StampIndex = row;
        list->ShowPosition(StampIndex);
        StampOutline->Refresh();
    });
    StampOutline->WatchStampList(list);
}

namespace {

// Wayland lets a program neither learn nor choose where its windows stand, nor learn that one
// was minimised; the window commands work around both there.
bool OnWayland() { return QGuiApplication::platformName().startsWith(QLatin1String("wayland")); }

} // namespace

void TForm1::File2Click(QObject *)
{
    // The window comes back however the user put it away: closed (hidden), minimised, or
    // behind other windows. A Wayland compositor never says that a window was minimised, and
    // a request to undo what the program does not know of changes nothing, so there the window
    // is taken down and shown anew, which brings it back in any case.
    if (OnWayland())
        Form2->hide();
    Form2->setWindowState(Form2->windowState() & ~Qt::WindowMinimized);
    Form2->show();
    Form2->raise();
    Form2->activateWindow();
}

void TForm1::Adjust1Click(QObject *)
{
    // The window never grows beyond the screen's available area, where its close box and the
    // canvas could no longer be reached. A canvas that does not fit keeps its scroll bars, and
    // the client area leaves room for the bar across the side that does fit.
    const QRect area = screen()->availableGeometry();
    const QSize frame = frameGeometry().size() - size();
    const int maxWidth = area.width() - frame.width();
    const int maxHeight = area.height() - frame.height() - MenuHeight();
    int width = Image1->Width();
    int height = Image1->Height();
    if (OnWayland()) {
        // Here the window cannot be moved into the area, and the compositor may have placed it
        // anywhere, so a window as large as the area could still stand out of it. A canvas that
        // does not fit is shown in a maximised window instead, which the compositor fits to the
        // area; one that fits gets a window of its own size.
        if (width > maxWidth || height > maxHeight) {
            showMaximized();
            return;
        }
        if (isMaximized())
            showNormal();
        SetClientWidth(width);
        SetClientHeight(height);
        return;
    }
    const int barWidth = scrollBox_->verticalScrollBar()->sizeHint().width();
    const int barHeight = scrollBox_->horizontalScrollBar()->sizeHint().height();
    if (width > maxWidth || height > maxHeight) {
        const bool horizontalBar = width > maxWidth || (height > maxHeight && width + barWidth > maxWidth);
        const bool verticalBar = height > maxHeight || (horizontalBar && height + barHeight > maxHeight);
        width = std::min(width + (verticalBar ? barWidth : 0), maxWidth);
        height = std::min(height + (horizontalBar ? barHeight : 0), maxHeight);
    }
    SetClientWidth(width);
    SetClientHeight(height);

    // The top-left corner stays where it is unless the window would then stand out of the
    // area; it then moves in just far enough.
    const QRect outer = frameGeometry();
    QPoint corner = outer.topLeft();
    corner.setX(std::max(area.left(), std::min(corner.x(), area.right() + 1 - outer.width())));
    corner.setY(std::max(area.top(), std::min(corner.y(), area.bottom() + 1 - outer.height())));
    if (corner != outer.topLeft())
        move(corner);
}

void TForm1::keyPressEvent(QKeyEvent *event)
{
    uint16_t key = VirtualKeyFromQt(event->key());
    const auto modifiers = event->modifiers();
    Guard([&] { FormKeyDown(this, key, modifiers); });
    QMainWindow::keyPressEvent(event);
}

void TForm1::closeEvent(QCloseEvent *event)
{
    // Closing the canvas window ends the program, so unsaved work is asked about first.
    if (!MayClose()) {
        event->ignore();
        return;
    }
    event->accept();
    QCoreApplication::quit();
}

