// A fresh set of the three windows for each test, on Qt's offscreen platform, with the error
// report captured instead of shown.
#pragma once

#include <gtest/gtest.h>

#include <QListWidget>
#include <QString>

#include <string>
#include <vector>

#include "canvas_window/canvas_window.h"
#include "new_canvas_dialog/new_canvas_dialog.h"
#include "widgets/application.h"
#include "stamp_list_window/stamp_list_window.h"
#include "test_support.h"

struct ErrorReport {
    QString title;
    QString text;
};

class WindowsTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Makes the stamp list hold exactly these paths, in this order.
    static void SetEntries(const std::vector<std::string> &entries)
    {
        Form2->ListBox1->clear();
        Form2->AddEntries(entries);
    }

    // The error reports shown since the test began.
    std::vector<ErrorReport> errors;
};

