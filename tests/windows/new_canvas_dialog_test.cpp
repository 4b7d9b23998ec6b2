// The new-canvas dialog: its layout, the integer texts it accepts, and how it ends.
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTest>

#include <algorithm>
#include <functional>
#include <vector>

#include "windows_fixture.h"

namespace {

using NewCanvasDialogTest = WindowsTest;

// Shows the dialog modally and runs `whileOpen` inside its loop. Whatever `whileOpen` leaves
// open is cancelled afterwards, so a test that fails never hangs.
int ShowAndDo(const std::function<void()> &whileOpen)
{
    // The outer timer is queued before ShowModal starts its loop, so `whileOpen` runs only once
    // the dialog is modal. The inner timer queues CANCEL after `whileOpen` returns. If the actions
    // leave the dialog open, the modal call still returns, with 2.
    QTimer::singleShot(0, Form3, [whileOpen] {
        whileOpen();
        if (Form3->isVisible())
            QTimer::singleShot(0, Form3, [] { Form3->Button2->click(); });
    });
    // ShowModal blocks until the dialog ends and returns its result: 1 after OK, and 2 after
    // CANCEL or a close.
    return Form3->ShowModal();
}

TEST_F(NewCanvasDialogTest, LaysOutEveryControlAsDesigned)
{
    // These checks run before any showing, so they see the dialog as constructed: hidden, with
    // both new sizes still 0.
    EXPECT_EQ(Form3->windowTitle(), "New");
    EXPECT_FALSE(Form3->isVisible());
    EXPECT_EQ(Form3->pos(), QPoint(214, 130));
    EXPECT_EQ(Form3->size(), QSize(147, 68));
    // Equal minimum and maximum sizes mean the user cannot resize the dialog.
    EXPECT_EQ(Form3->minimumSize(), Form3->maximumSize());
    const auto flags = Form3->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(Form3->palette().color(QPalette::Window), QColor(0, 128, 128));
    EXPECT_EQ(Form3->font().pixelSize(), 12);
    EXPECT_EQ(Form3->NewWidth, 0);
    EXPECT_EQ(Form3->NewHeight, 0);

    struct Control {
        QWidget *widget;
        QRect rect;
        QString text;
    };
    const Control controls[] = {
        {Form3->Edit1, {16, 8, 41, 20}, Form3->Edit1->text()},
        {Form3->Label1, {64, 16, 7, 12}, Form3->Label1->text()},
        {Form3->Edit2, {80, 8, 41, 20}, Form3->Edit2->text()},
        {Form3->Button1, {16, 40, 57, 25}, Form3->Button1->text()},
        {Form3->Button2, {80, 40, 57, 25}, Form3->Button2->text()},
    };
    // Each entry pairs by index with `controls` and also labels a failed geometry check.
    const char *texts[] = {"640", "X", "480", "OK", "CANCEL"};
    for (size_t i = 0; i < std::size(controls); ++i) {
        EXPECT_EQ(controls[i].widget->geometry(), controls[i].rect) << texts[i];
        EXPECT_EQ(controls[i].text, texts[i]);
    }
    EXPECT_EQ(Form3->Edit1->palette().color(QPalette::Base), QColor(128, 128, 0));
    EXPECT_EQ(Form3->Edit2->palette().color(QPalette::Base), QColor(128, 0, 0));
    EXPECT_EQ(Form3->Edit1->palette().color(QPalette::Text), QColor(Qt::white));

    // Tab goes from the width to the height, then OK, then CANCEL.
    const std::vector<QWidget *> tabOrder = {Form3->Edit1, Form3->Edit2, Form3->Button1, Form3->Button2};
    std::vector<QWidget *> chain;
    // The walk follows the focus chain from the width field and skips every widget not in
    // `tabOrder`, so only the relative order of the four is compared.
    for (QWidget *w = Form3->Edit1; chain.size() < tabOrder.size(); w = w->nextInFocusChain())
        if (std::find(tabOrder.begin(), tabOrder.end(), w) != tabOrder.end())
            chain.push_back(w);
    EXPECT_EQ(chain, tabOrder);
    // Neither button is default or autodefault, which is why Return in an edit presses nothing in
    // the key test below.
    for (QPushButton *button : {Form3->Button1, Form3->Button2}) {
        EXPECT_FALSE(button->isDefault());
        EXPECT_FALSE(button->autoDefault());
    }
}

TEST_F(NewCanvasDialogTest, OkConvertsBothTextsWithTheIntegerGrammar)
{
    struct Row {
        const char *width, *height;
        bool accepted;
        int32_t newWidth, newHeight;
        const char *refused; // the text the message names
    };
    // The rows trace the grammar. Leading spaces are accepted, but a trailing space or a tab is
    // refused. "$280" and "0x1E0" are hex, 640 and 480. "0640" is decimal, not octal. Values must
    // fit in int32. In the "$FFFFFFFF" row the width is stored as -1 even though the height is
    // refused and named.
    const Row rows[] = {
        {"640", "480", true, 640, 480, nullptr},
        {" 640", "  480", true, 640, 480, nullptr},
        {"640 ", "480", false, 0, 0, "640 "},
        {"\t640", "480", false, 0, 0, "\t640"},
        {"+640", "-640", true, 640, -640, nullptr},
        {"$280", "0x1E0", true, 640, 480, nullptr},
        {"0X1e0", "x1e0", true, 480, 480, nullptr},
        {"X1E0", "0640", true, 480, 640, nullptr},
        {"2147483647", "-2147483648", true, 2147483647, INT32_MIN, nullptr},
        {"2147483648", "1", false, 0, 0, "2147483648"},
        {"-2147483649", "1", false, 0, 0, "-2147483649"},
        {"$FFFFFFFF", "$100000000", false, -1, 0, "$100000000"},
        {"-$10", "1", false, 0, 0, "-$10"},
        {"+0x10", "1", false, 0, 0, "+0x10"},
        {"", "1", false, 0, 0, ""},
        {"   ", "1", false, 0, 0, "   "},
        {"-", "1", false, 0, 0, "-"},
        {"0x", "1", false, 0, 0, "0x"},
        {"$", "1", false, 0, 0, "$"},
        {"12a", "b", false, 0, 0, "12a"},
        {"0", "-1", true, 0, -1, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string("'") + row.width + "' x '" + row.height + "'");
        // Each row starts with no errors and zero sizes, so a refused row's expected 0 shows that
        // nothing was stored.
        errors.clear();
        Form3->NewWidth = 0;
        Form3->NewHeight = 0;
        bool stayedOpen = false;
        int resultWhileOpen = -1;
        const int result = ShowAndDo([&] {
            Form3->Edit1->setText(row.width);
            Form3->Edit2->setText(row.height);
            Form3->Button1->click();
            stayedOpen = Form3->isVisible();
            // A result of 0 read while the dialog is still open shows that the refusal did not end
            // the modal loop.
            resultWhileOpen = Form3->ModalResult();
        });
        // A refused row ends only through ShowAndDo's queued CANCEL, so its result is 2.
        EXPECT_EQ(result, row.accepted ? 1 : 2);
        EXPECT_EQ(stayedOpen, !row.accepted);
        EXPECT_EQ(Form3->NewWidth, row.newWidth);
        EXPECT_EQ(Form3->NewHeight, row.newHeight);
        if (row.accepted) {
            EXPECT_TRUE(errors.empty());
        } else {
            EXPECT_EQ(resultWhileOpen, 0);
            ASSERT_EQ(errors.size(), 1u);
            // The message names only the first refused text, quoted exactly as typed, spaces
            // included.
            EXPECT_EQ(errors[0].text, QString("'") + QString::fromUtf8(row.refused) + "' は整数ではありません.");
            // A refused text stays in its edit for the user to mend.
            EXPECT_EQ(Form3->Edit1->text(), QString::fromUtf8(row.width));
            EXPECT_EQ(Form3->Edit2->text(), QString::fromUtf8(row.height));
        }
    }
}

TEST_F(NewCanvasDialogTest, CancelTheCloseBoxAndEscapeEndOnlyAsTheyShould)
{
    EXPECT_EQ(ShowAndDo([] { Form3->Button2->click(); }), 2);
    EXPECT_FALSE(Form3->isVisible());
    // The close box, the system menu and Alt+F4 all close the window.
    EXPECT_EQ(ShowAndDo([] { Form3->close(); }), 2);

    // Esc presses no cancel button and Enter in an edit presses no default button.
    bool openAfterKeys = false;
    const int result = ShowAndDo([&] {
        // Escape is sent both to the edit and to the dialog itself, and Return and keypad Enter go
        // to the edits.
        Press(Form3->Edit1, Qt::Key_Escape);
        Press(Form3, Qt::Key_Escape);
        Press(Form3->Edit2, Qt::Key_Return);
        Press(Form3->Edit1, Qt::Key_Enter);
        openAfterKeys = Form3->isVisible() && Form3->ModalResult() == 0;
    });
    EXPECT_TRUE(openAfterKeys);
    // The keys left the dialog open, so the 2 comes from ShowAndDo's cancel.
    EXPECT_EQ(result, 2);
    EXPECT_EQ(Form3->NewWidth, 0);
    EXPECT_EQ(Form3->NewHeight, 0);
    EXPECT_TRUE(errors.empty());
}

TEST_F(NewCanvasDialogTest, ReturnAndEnterPressTheFocusedButton)
{
    struct Row {
        // A pointer to member lets one row pick either button on the shared dialog.
        QPushButton *TForm3::*button;
        int key;
        Qt::KeyboardModifiers modifiers;
        int result;
    };
    const Row rows[] = {
        {&TForm3::Button1, Qt::Key_Return, Qt::NoModifier, 1},
        {&TForm3::Button1, Qt::Key_Enter, Qt::KeypadModifier, 1},
        {&TForm3::Button2, Qt::Key_Return, Qt::NoModifier, 2},
        {&TForm3::Button2, Qt::Key_Enter, Qt::KeypadModifier, 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.result);
        Form3->NewWidth = Form3->NewHeight = 0;
        const int result = ShowAndDo([&] {
            QPushButton *button = Form3->*row.button;
            button->setFocus();
            Press(button, row.key, row.modifiers);
        });
        EXPECT_EQ(result, row.result);
        // Only OK stores the sizes, here taken from the texts 640 and 480 already in the edits.
        EXPECT_EQ(Form3->NewWidth, row.result == 1 ? 640 : 0);
        EXPECT_EQ(Form3->NewHeight, row.result == 1 ? 480 : 0);
    }
    EXPECT_TRUE(errors.empty());
}

TEST_F(NewCanvasDialogTest, TextsAreKeptBetweenShowings)
{
    EXPECT_EQ(ShowAndDo([] {
                  // The typed texts are set before OK, so the second showing can read what the
                  // first left behind.
                  Form3->Edit1->setText("800");
                  Form3->Edit2->setText("600");
                  Form3->Button1->click();
              }),
              1);
    QString width, height;
    EXPECT_EQ(ShowAndDo([&] {
                  width = Form3->Edit1->text();
                  height = Form3->Edit2->text();
                  Form3->Button2->click();
              }),
              2);
    EXPECT_EQ(width, "800");
    EXPECT_EQ(height, "600");

    // Texts typed and then cancelled are offered again as well.
    ShowAndDo([] {
        Form3->Edit1->setText("7");
        Form3->Button2->click();
    });
    EXPECT_EQ(Form3->Edit1->text(), "7");
    // CANCEL leaves the edit holding "7" but does not touch NewWidth, which is still 800 from the
    // earlier OK.
    EXPECT_EQ(Form3->NewWidth, 800);
}

// Each showing puts the focus in the width field with its text selected, however the one before
// ended: typed digits replace the width.
TEST_F(NewCanvasDialogTest, EveryShowingTakesTypedDigitsAsTheWidth)
{
    struct Row {
        const char *howTheFirstEnded;
        std::function<void()> end;
    };
    const Row rows[] = {
        {"OK pressed with Return", [] { Form3->Button1->setFocus(); Press(Form3->Button1, Qt::Key_Return); }},
        {"CANCEL clicked", [] { Form3->Button2->setFocus(); Form3->Button2->click(); }},
        {"closed while the height had the focus", [] { Form3->Edit2->setFocus(); Form3->close(); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.howTheFirstEnded);
        // Both texts are reset on each row because the previous row typed 1024 into the width
        // field.
        Form3->Edit1->setText("640");
        Form3->Edit2->setText("480");
        ShowAndDo(row.end);
        EXPECT_EQ(ShowAndDo([] {
                      // Keys go to the focus widget of the active window.
                      QWidget *focus = Form3->focusWidget();
                      ASSERT_NE(focus, nullptr);
                      // keyClicks types into whatever has focus. With the width field focused and
                      // its text selected, 640 becomes 1024 and the height stays 480.
                      QTest::keyClicks(focus, "1024");
                      Form3->Button1->click();
                  }),
                  1);
        // Both sizes show that the typing went into the width and not into the height.
        EXPECT_EQ(Form3->NewWidth, 1024);
        EXPECT_EQ(Form3->NewHeight, 480);
    }
    EXPECT_TRUE(errors.empty());
}

} // namespace
