// The stamp list window: file browsing, the stamp list and the stamp options.
#pragma once

#include <QRect>
#include <QWidget>

#include <cstdint>
#include <string>
#include <vector>

#include "stamp_list_window/stamp_options.h"
#include "stamp_list_window/thumbnails.h"
#include "widgets/browsing.h"

class QCheckBox;
class QFontMetrics;
class QLabel;
class QLineEdit;
class QListView;
class QListWidget;
class QMenu;
class QAction;
class QPushButton;

class TForm2 : public QWidget {
    Q_OBJECT
public:
    TForm2();
    ~TForm2() override;

    TFileListBox *FileListBox1 = nullptr;
    TDirectoryListBox *DirectoryListBox1 = nullptr;
    TDriveComboBox *DriveComboBox1 = nullptr;
    QPushButton *Button1 = nullptr;
    QListWidget *ListBox1 = nullptr;   // the stamp list
    QPushButton *Button2 = nullptr;
    QLineEdit *Edit1 = nullptr;        // width limit
    QLineEdit *Edit2 = nullptr;        // height limit
    QLabel *Label1 = nullptr;
    QCheckBox *CheckBox1 = nullptr;    // size limit on
    QCheckBox *CheckBox2 = nullptr;    // yellow frame
    QCheckBox *CheckBox3 = nullptr;    // snap to the stamp's own grid
    QCheckBox *CheckBox4 = nullptr;    // no GIF transparency
    QCheckBox *CheckBox5 = nullptr;    // list order
    QPushButton *Button3 = nullptr;
    QCheckBox *CheckBox6 = nullptr;    // no drawing while dragging
    QLabel *Label2 = nullptr;          // the list-order position last shown
    QMenu *PopupMenu1 = nullptr;
    QAction *SelectAll1 = nullptr;
    QMenu *PopupMenu2 = nullptr;
    QAction *Clear1 = nullptr;
    // The thumbnails beside the stamp list's entries, as high as a row.
    TThumbnails *Thumbnails = nullptr;
    static constexpr int ThumbnailSide = 12;

    void Button1Click(QObject *Sender);
    void Button2Click(QObject *Sender);
    void Button3Click(QObject *Sender);
    void SelectAll1Click(QObject *Sender);
    void Clear1Click(QObject *Sender);

    // Each stamp list entry keeps its path's exact bytes in this role, since a file name need not
    // be UTF-8; the entry's text is a readable form of it.
    static constexpr int EntryBytesRole = Qt::UserRole;
    // The path of stamp list entry i, byte for byte, as stamping loads it.
    std::string EntryPath(int i) const;
    // How many entries the stamp list holds.
    int EntryCount() const;
    // The options a stamp follows, as the check boxes and edits are now.
    const TStampOptions &StampOptions() const { return options_; }
    // False while "no drawing while dragging" is ticked: a move with the button held then stamps
    // nothing.
    bool DrawsWhileDragging() const;
    // Shows a list-order position in Label2.
    void ShowPosition(int64_t position);
    // Has the file list show the kinds the loaded plug-ins read besides its own, as it does
    // from the start; called again once plug-ins loaded after the window was made.
    void ShowPluginKinds();
    // Makes stamp list entry row the next stamp: list order is ticked and the canvas window told
    // (EntryChosen). A row outside the list chooses nothing.
    void ChooseEntry(int row);
    // Appends entries at the end of the stamp list, in the order given.
    void AddEntries(const std::vector<std::string> &paths);
    // Adds dropped files as "←" adds selected ones: files the file list's mask matches, and of
    // each folder the files the file list would show there, in its order. Anything else is left
    // out.
    void AddDroppedFiles(const std::vector<std::string> &paths);

signals:
    // The list-order position goes back to the first entry: "×", "Clear" and "リセット" say so.
    // The canvas window keeps the position and follows this (TForm1::FollowStampList), so that
    // this window need not know it.
    void PositionReset();
    // A double-click or Return on an entry chose it as the next stamp. The canvas window moves
    // its list-order position there and shows it.
    void EntryChosen(int row);

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    // The constructor's steps, in the order it takes them: the file browser (file list,
    // folders, drives), the stamp list with its two buttons, the options below them, then what
    // ties the controls together.
    void BuildBrowser();
    void BuildStampList();
    void BuildOptions();
    void BuildPopupMenus();
    void SetTabOrder();
    void ConnectHandlers();
    void StartInWorkingDirectory();
    // Reads the options from the check boxes and edits into options_.
    void KeepStampOptions();

    // The window's first size is the layout as designed, and its least. What it grows beyond
    // that goes to the three lists; the controls below them move down with the window's
    // bottom. Each control's designed rectangle is kept to lay the window out from.
    void KeepDesignedLayout();
    void LayOut();
    struct TDesigned {
        QWidget *Control;
        QRect Rect;
    };
    std::vector<TDesigned> designed_;
    // The options are kept up to date as the controls change rather than read at every stamp,
    // since a drag stamps far more often than the user touches an option.
    TStampOptions options_;
};

extern TForm2 *Form2;

// The column a stamp list row keeps at its left for its thumbnail: the thumbnail and a pixel on
// either side.
int ThumbnailColumn(int thumbnailSide);
// How wide the text of a stamp list entry may be in the list as it is now: its viewport less the
// thumbnail's column and the room the style leaves on either side of the text.
int EntryTextWidth(const QListView *list, int thumbnailSide);

// What the stamp list shows of an entry's path in a text area this wide: the whole path when it
// fits, otherwise "…/" and the file name, whose middle gives way when even that is too wide.
QString ElidedEntry(const QString &path, const QFontMetrics &metrics, int width);
