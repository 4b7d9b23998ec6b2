#include "stamp_list_window/stamp_list_window.h"

#include <QAction>
#include <QCheckBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QResizeEvent>
#include <QItemSelection>
#include <QKeyEvent>
#include <QMimeData>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <vector>

#include "image_loading/file_patterns.h"
#include "image_loading/spi_loader.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "widgets/application.h"
#include "widgets/browsing.h"
#include "widgets/drops.h"

TForm2 *Form2 = nullptr;

namespace {

QString Readable(const std::string &bytes) { return QString::fromUtf8(bytes.data(), qsizetype(bytes.size())); }

// The 97-pixel stamp list cannot show a full path, and paths mostly differ only at their end:
// an entry too wide for the list shows "…/" and its file name, the name itself shortened in the
// middle when even that is too wide, so its extension stays visible. The entry's text stays the
// full path. Beside it stands the thumbnail of its picture, asked for only when the entry is
// painted, so that only entries in view are ever made.
class TEntryDelegate : public QStyledItemDelegate {
public:
    TEntryDelegate(QListWidget *list, TThumbnails *thumbnails)
        : QStyledItemDelegate(list), list_(list), thumbnails_(thumbnails)
    {
    }

    QString displayText(const QVariant &value, const QLocale &) const override
    {
        return ElidedEntry(value.toString(), list_->fontMetrics(), EntryTextWidth(list_, thumbnails_->Side()));
    }

    // The thumbnail stands in a column of its own at the row's left, drawn here rather than as
    // the style's item icon, whose margins would cost the name four more pixels of the narrow
    // list. Every row keeps the column whether its thumbnail is made yet or not, so that no name
    // moves when its thumbnail arrives.
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QStyleOptionViewItem shown = option;
        initStyleOption(&shown, index);
        const QWidget *view = shown.widget ? shown.widget : list_;
        QStyle *style = view->style();
        // The row's background, selected or not, runs under the thumbnail too.
        style->drawPrimitive(QStyle::PE_PanelItemViewItem, &shown, painter, view);
        const QByteArray path = index.data(TForm2::EntryBytesRole).toByteArray();
        if (!path.isEmpty()) {
            const QPixmap thumbnail = thumbnails_->Find(std::string(path.constData(), size_t(path.size())));
            if (!thumbnail.isNull()) {
                const int side = thumbnails_->Side();
                const QRect place(shown.rect.left() + 1, shown.rect.top() + (shown.rect.height() - side) / 2, side, side);
                painter->drawPixmap(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, thumbnail.size(), place),
                                    thumbnail);
            }
        }
        shown.rect.setLeft(shown.rect.left() + ThumbnailColumn(thumbnails_->Side()));
        style->drawControl(QStyle::CE_ItemViewItem, &shown, painter, view);
    }

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        return QStyledItemDelegate::sizeHint(option, index) + QSize(ThumbnailColumn(thumbnails_->Side()), 0);
    }

private:
    QListWidget *list_;
    TThumbnails *thumbnails_;
};

// Opens the menu at a right-click on the control.
void AttachPopup(QWidget *control, QMenu *menu)
{
    control->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(control, &QWidget::customContextMenuRequested, menu, [control, menu](const QPoint &at) {
        menu->popup(control->mapToGlobal(at));
    });
}

std::string WorkingDirectory()
{
    std::error_code error;
    const auto here = std::filesystem::current_path(error);
    return error ? std::string("/") : here.string();
}

} // namespace

TForm2::TForm2()
{
    setWindowTitle("File");
    // A dialog frame: title, system menu and close box, without minimise or maximise buttons;
    // the window can still be made larger by its edges.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
    move(475, 54);
    resize(217, 384);
    setMinimumSize(217, 384);
    ApplyFormLook(this, Qt::white);

    BuildBrowser();
    BuildStampList();
    BuildOptions();
    KeepDesignedLayout();
    BuildPopupMenus();
    SetTabOrder();
    ConnectHandlers();
    StartInWorkingDirectory();

    show();
}

void TForm2::BuildBrowser()
{
    FileListBox1 = new TFileListBox(this);
    FileListBox1->setGeometry(120, 0, 97, 137);
    SetControlColour(FileListBox1, clMaroon);
    SetItemHeight(FileListBox1, 12, Qt::white);
    ShowPluginKinds();

    DirectoryListBox1 = new TDirectoryListBox(this);
    DirectoryListBox1->setGeometry(120, 136, 97, 97);
    SetControlColour(DirectoryListBox1, clMaroon);
    SetItemHeight(DirectoryListBox1, 16, Qt::white);
    DirectoryListBox1->SetFileList(FileListBox1);

    DriveComboBox1 = new TDriveComboBox(this);
    DriveComboBox1->setGeometry(120, 232, 97, 18);
    SetControlColour(DriveComboBox1, clMaroon);
    DriveComboBox1->SetDirList(DirectoryListBox1);
}

void TForm2::ShowPluginKinds() { FileListBox1->SetMask(WithPluginPatterns("*.jpg;*.gif;*.bmp", ';', SpiLoader)); }

void TForm2::BuildStampList()
{
    Button1 = new QPushButton(QString::fromUtf8("←"), this);
    Button1->setGeometry(96, 40, 25, 25);

    ListBox1 = new QListWidget(this);
    ListBox1->setGeometry(0, 0, 97, 249);
    ListBox1->setSelectionMode(QAbstractItemView::ExtendedSelection);
    ListBox1->setSortingEnabled(false);
    SetControlColour(ListBox1, clOlive);
    SetItemHeight(ListBox1, 12, Qt::white);
    // Every row is one line of the same font, its name cut to the list's width, so one row's
    // size stands for all: the list is then laid out without asking the style about each of
    // what may be thousands of rows.
    ListBox1->setUniformItemSizes(true);
    // The thumbnails are read with the plug-ins stamping uses, from the program's own folder.
    const std::string folder = ExtractFilePath(Application->ExeName());
    Thumbnails = new TThumbnails(
        ThumbnailSide, [folder] { return LoaderThumbnailSource(folder, folder + "/ketto-decoder"); }, this);
    connect(Thumbnails, &TThumbnails::Arrived, ListBox1->viewport(), qOverload<>(&QWidget::update));
    ListBox1->setItemDelegate(new TEntryDelegate(ListBox1, Thumbnails));
    // Files dragged from a file manager anywhere onto the window go into the stamp list.
    setAcceptDrops(true);

    Button2 = new QPushButton(QString::fromUtf8("×"), this);
    Button2->setGeometry(96, 88, 25, 25);
}

void TForm2::BuildOptions()
{
    Edit1 = new QLineEdit("256", this);
    Edit1->setGeometry(8, 256, 41, 20);
    SetControlColour(Edit1, clOlive);
    Edit2 = new QLineEdit("256", this);
    Edit2->setGeometry(72, 256, 41, 20);
    SetControlColour(Edit2, clMaroon);

    Label1 = new QLabel("X", this);
    Label1->setGeometry(56, 264, 7, 12);

    auto checkBox = [this](const char *caption, int top, int width) {
        auto *box = new QCheckBox(QString::fromUtf8(caption), this);
        box->setGeometry(16, top, width, 17);
        return box;
    };
    CheckBox1 = checkBox("↑以上の画像は用いない", 280, 153);
    CheckBox2 = checkBox("黄色の枠線を描画", 296, 113);
    CheckBox3 = checkBox("描画間隔を均一にする", 312, 137);
    CheckBox4 = checkBox("透過GIFを使用しない", 328, 129);
    CheckBox5 = checkBox("リスト順に描画する→", 344, 129);

    Button3 = new QPushButton(QString::fromUtf8("リセット"), this);
    Button3->setGeometry(144, 344, 41, 17);
    Button3->setFont(FormFont(11));

    CheckBox6 = checkBox("ドラッグ時描画しない", 360, 129);

    // The label sizes itself to its caption, which stamping rewrites.
    Label2 = new QLabel("0", this);
    Label2->move(192, 344);
    Label2->adjustSize();
}

void TForm2::KeepDesignedLayout()
{
    for (QWidget *control : std::initializer_list<QWidget *>{
             FileListBox1, DirectoryListBox1, DriveComboBox1, Button1, ListBox1, Button2, Edit1, Edit2, Label1,
             CheckBox1, CheckBox2, CheckBox3, CheckBox4, CheckBox5, Button3, CheckBox6, Label2})
        designed_.push_back({control, control->geometry()});
}

void TForm2::LayOut()
{
    const int growX = std::max(0, width() - minimumWidth());
    const int growY = std::max(0, height() - minimumHeight());
    // The stamp list and the browser column share the new width; the file list and the folder
    // list below it share the column's new height.
    const int listX = growX / 2;
    const int fileY = growY / 2;
    for (const TDesigned &d : designed_) {
        QRect r = d.Rect;
        if (d.Control == ListBox1)
            r.adjust(0, 0, listX, growY);
        else if (d.Control == Button1 || d.Control == Button2)
            r.translate(listX, 0);
        else if (d.Control == FileListBox1)
            r.adjust(listX, 0, growX, fileY);
        else if (d.Control == DirectoryListBox1)
            r.adjust(listX, fileY, growX, growY);
        else if (d.Control == DriveComboBox1)
            r.adjust(listX, growY, growX, growY);
        else
            r.translate(0, growY);
        // The label sizes itself to its caption, so only its place is the layout's.
        if (d.Control == Label2)
            Label2->move(r.topLeft());
        else
            d.Control->setGeometry(r);
    }
}

void TForm2::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    LayOut();
}

void TForm2::BuildPopupMenus()
{
    PopupMenu1 = new QMenu(this);
    SelectAll1 = PopupMenu1->addAction("Select All");
    AttachPopup(FileListBox1, PopupMenu1);
    PopupMenu2 = new QMenu(this);
    Clear1 = PopupMenu2->addAction("Clear");
    AttachPopup(ListBox1, PopupMenu2);
}

void TForm2::SetTabOrder()
{
    QWidget *const order[] = {FileListBox1, DirectoryListBox1, DriveComboBox1, Button1, ListBox1,
                              Button2,      Edit1,             Edit2,          CheckBox1, CheckBox2,
                              CheckBox3,    CheckBox4,         CheckBox5,      Button3,   CheckBox6};
    for (size_t k = 1; k < std::size(order); ++k)
        setTabOrder(order[k - 1], order[k]);
}

void TForm2::ConnectHandlers()
{
    connect(Button1, &QPushButton::clicked, this, Handler(this, &TForm2::Button1Click));
    connect(Button2, &QPushButton::clicked, this, Handler(this, &TForm2::Button2Click));
    connect(Button3, &QPushButton::clicked, this, Handler(this, &TForm2::Button3Click));
    connect(SelectAll1, &QAction::triggered, this, Handler(this, &TForm2::SelectAll1Click));
    connect(Clear1, &QAction::triggered, this, Handler(this, &TForm2::Clear1Click));
    // A single click only selects, for "×": choosing is a double-click or Return. The list's
    // own activation is not used, since some styles activate an item on a single click.
    connect(ListBox1, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex &index) {
        Guard([&] { ChooseEntry(index.row()); });
    });
    ListBox1->installEventFilter(this);
    // toggled and textChanged fire for changes made by the program as well as by the user, so
    // the kept options cannot fall behind the controls.
    for (QCheckBox *box : {CheckBox1, CheckBox2, CheckBox3, CheckBox4, CheckBox5})
        connect(box, &QCheckBox::toggled, this, [this] { KeepStampOptions(); });
    for (QLineEdit *edit : {Edit1, Edit2})
        connect(edit, &QLineEdit::textChanged, this, [this] { KeepStampOptions(); });
    KeepStampOptions();
}

void TForm2::StartInWorkingDirectory()
{
    // All three browsing controls start at the working directory; one that cannot be read
    // leaves the browser at the root rather than failing start-up.
    try {
        DirectoryListBox1->SetDirectory(WorkingDirectory());
    } catch (const EPlatformError &) {
        try {
            DirectoryListBox1->SetDirectory("/");
        } catch (const EPlatformError &) {
        }
    }
    DriveComboBox1->SelectDriveOf(DirectoryListBox1->Directory());
}

TForm2::~TForm2() = default;

int ThumbnailColumn(int thumbnailSide) { return thumbnailSide + 2; }

int EntryTextWidth(const QListView *list, int thumbnailSide)
{
    // The item view leaves this much room on each side of the text.
    const int margin = list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1;
    return list->viewport()->width() - ThumbnailColumn(thumbnailSide) - 2 * margin;
}

QString ElidedEntry(const QString &path, const QFontMetrics &metrics, int width)
{
    if (metrics.horizontalAdvance(path) <= width)
        return path;
    const QString folder = QString::fromUtf8("…/");
    const QString name = path.mid(path.lastIndexOf('/') + 1);
    const QString shown = folder + name;
    if (metrics.horizontalAdvance(shown) <= width)
        return shown;
    return folder + metrics.elidedText(name, Qt::ElideMiddle, width - metrics.horizontalAdvance(folder));
}

int TForm2::EntryCount() const { return ListBox1->count(); }

void TForm2::KeepStampOptions()
{
    options_.SizeLimit = CheckBox1->isChecked();
    options_.LimitWidth = Edit1->text().toStdString();
    options_.LimitHeight = Edit2->text().toStdString();
    options_.Frame = CheckBox2->isChecked();
    options_.SnapToGrid = CheckBox3->isChecked();
    options_.NoGifTransparency = CheckBox4->isChecked();
    options_.ListOrder = CheckBox5->isChecked();
}

bool TForm2::DrawsWhileDragging() const { return !CheckBox6->isChecked(); }

void TForm2::ShowPosition(int64_t position)
{
    const QString shown = QString::number(qlonglong(position));
    // Every stamp shows its position, and with a short list it is often the one already shown;
    // laying the label out again for the same caption would cost that stamp a layout pass for
    // nothing.
    if (shown == Label2->text())
        return;
    Label2->setText(shown);
    // The label grows with its caption, so a long or negative number is not cut off.
    Label2->adjustSize();
}

void TForm2::ChooseEntry(int row)
{
    if (row < 0 || row >= ListBox1->count())
        return;
    // A chosen entry means something only in list order; at random the next stamp is the
    // generator's.
    CheckBox5->setChecked(true);
    emit EntryChosen(row);
}

std::string TForm2::EntryPath(int i) const
{
    const QListWidgetItem *item = ListBox1->item(i);
    if (!item)
        RaiseListIndexError();
    const QByteArray data = item->data(EntryBytesRole).toByteArray();
    return std::string(data.constData(), size_t(data.size()));
}

void TForm2::AddEntries(const std::vector<std::string> &paths)
{
    if (paths.empty())
        return;
    // All entries go in with one insertion: one by one, the list would lay itself out and
    // adjust its selection once per entry.
    QStringList shown;
    shown.reserve(qsizetype(paths.size()));
    for (const std::string &path : paths)
        shown << Readable(path);
    const int first = ListBox1->count();
    ListBox1->setUpdatesEnabled(false);
    ListBox1->addItems(shown);
    // The bytes and the tooltip change nothing that is shown, so the view need not hear of them
    // one by one.
    {
        const QSignalBlocker quiet(ListBox1->model());
        for (size_t k = 0; k < paths.size(); ++k) {
            QListWidgetItem *item = ListBox1->item(first + int(k));
            item->setData(EntryBytesRole, QByteArray(paths[k].data(), qsizetype(paths[k].size())));
            item->setToolTip(shown[qsizetype(k)]);
        }
    }
    ListBox1->setUpdatesEnabled(true);
}

void TForm2::Button1Click(QObject *)
{
    // The selection is read as the ranges it is made of, not item by item: asking each item
    // whether it is selected costs time in proportion to the number of ranges, which makes the
    // whole walk grow with the square of the list.
    const int n = FileListBox1->Count();
    std::vector<bool> selected(size_t(n), false);
    for (const QItemSelectionRange &range : FileListBox1->selectionModel()->selection())
        for (int row = std::max(range.top(), 0); row <= std::min(range.bottom(), n - 1); ++row)
            selected[size_t(row)] = true;
    std::vector<std::string> entries;
    const std::string &directory = FileListBox1->Directory();
    for (int i = 0; i < n; ++i)
        if (selected[size_t(i)])
            entries.push_back(directory + "/" + FileListBox1->FileName(i));
    AddEntries(entries);
}

void TForm2::AddDroppedFiles(const std::vector<std::string> &paths)
{
    std::vector<std::string> entries;
    for (const std::string &path : paths) {
        const TPathKind kind = GetPathKind(path);
        if (kind == TPathKind::Directory) {
            std::string directory;
            try {
                for (const std::string &name : FileListBox1->NamesIn(path, directory))
                    entries.push_back(directory + "/" + name);
            } catch (const EPlatformError &) {
                // A folder that cannot be read adds nothing; the other dropped files still count.
            }
        } else if (kind == TPathKind::RegularFile) {
            const std::string name = path.substr(path.rfind('/') + 1);
            if (MatchesMask(name, FileListBox1->Mask()))
                entries.push_back(path);
        }
    }
    AddEntries(entries);
}

bool TForm2::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == ListBox1 && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if ((key == Qt::Key_Return || key == Qt::Key_Enter) && ListBox1->currentIndex().isValid()) {
            Guard([&] { ChooseEntry(ListBox1->currentRow()); });
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TForm2::dragEnterEvent(QDragEnterEvent *event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void TForm2::dropEvent(QDropEvent *event)
{
    const std::vector<std::string> paths = DroppedPaths(event->mimeData());
    Guard([&] { AddDroppedFiles(paths); });
    event->acceptProposedAction();
}

void TForm2::Button2Click(QObject *)
{
    // The selection is read as the ranges it is made of, before anything is removed, and the
    // entries that stay go back into the list with one insertion. Removing entries one at a
    // time moves every later entry and adjusts every selected range at each removal, which
    // makes the command grow with the square of the list.
    const int n = ListBox1->count();
    std::vector<bool> selected(size_t(n), false);
    bool any = false;
    for (const QItemSelectionRange &range : ListBox1->selectionModel()->selection())
        for (int row = std::max(range.top(), 0); row <= std::min(range.bottom(), n - 1); ++row)
            selected[size_t(row)] = any = true;
    if (any) {
        // The current entry stays current; when it goes, the entry that moves into its place
        // takes over, as it would if the entries were taken out one by one.
        const int current = ListBox1->currentRow();
        int newCurrent = -1;
        std::vector<std::string> kept;
        kept.reserve(size_t(n));
        for (int k = 0; k < n; ++k) {
            if (k == current)
                newCurrent = int(kept.size());
            if (!selected[size_t(k)])
                kept.push_back(EntryPath(k));
        }
        // The selection goes first, unheard: told of it, the list would work out the region of
        // every selected range to repaint it, and the whole list is repainted after this anyway.
        {
            const QSignalBlocker quiet(ListBox1->selectionModel());
            ListBox1->selectionModel()->clearSelection();
        }
        ListBox1->clear();
        Thumbnails->DropPending();
        AddEntries(kept);
        if (newCurrent >= 0 && !kept.empty())
            ListBox1->setCurrentRow(std::min(newCurrent, int(kept.size()) - 1), QItemSelectionModel::NoUpdate);
    }
    emit PositionReset();
}

void TForm2::Button3Click(QObject *) { emit PositionReset(); }

void TForm2::SelectAll1Click(QObject *)
{
    // One range for the whole list: selecting item by item makes the selection a range per item,
    // and each further item costs more than the one before.
    const int n = FileListBox1->Count();
    if (n == 0)
        return;
    QAbstractItemModel *model = FileListBox1->model();
    FileListBox1->selectionModel()->select(QItemSelection(model->index(0, 0), model->index(n - 1, 0)),
                                           QItemSelectionModel::Select);
}

void TForm2::Clear1Click(QObject *)
{
    ListBox1->clear();
    Thumbnails->DropPending();
    emit PositionReset();
}
