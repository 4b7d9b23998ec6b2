/*
 * Reads commands one line at a time from standard input, only while the environment asks for it,
 * and answers on standard output. A notifier on descriptor 0 wakes the event loop, the line is
 * trimmed and handed to Run. Run splits it into a command word and the rest, acts on the canvas or
 * stamp list window, and ends with "ok" or a single "error" line.
 */
#include "app/test_control.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QSocketNotifier>
#include <QWidget>

#include <cstdio>

#include "canvas_window/canvas_window.h"
#include "stamp_list_window/stamp_list_window.h"

namespace {

void Say(const QString &line)
{
    // Flushed at once, so a test waiting on the pipe sees each answer line as soon as it is
    // written.
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QWidget *WindowTitled(const QString &title)
{
    for (QWidget *window : QApplication::topLevelWidgets())
        if (window->isWindow() && window->windowTitle() == title && (window == Form1 || window == Form2))
            return window;
    return nullptr;
}

QAction *MenuCommand(const QString &caption)
{
    // Searches one level of submenus; "&Open..." matches the caption "Open...".
    for (QAction *menu : Form1->menuBar()->actions())
        if (menu->menu())
            for (QAction *action : menu->menu()->actions())
                if (!action->isSeparator() && action->text().remove('&') == caption)
                    return action;
    return nullptr;
}

QString Size(const QSize &size) { return QString("%1x%2").arg(size.width()).arg(size.height()); }

void DescribeWindow(QWidget *window)
{
    const QScreen *screen = window->screen();
    Say(QString("window %1 visible=%2 minimised=%3 maximised=%4 frame=%5 client=%6 area=%7")
            .arg(window->windowTitle())
            .arg(int(window->isVisible()))
            .arg(int(window->isMinimized()))
            .arg(int(window->isMaximized()))
            .arg(Size(window->frameGeometry().size()), Size(window->size()),
                 Size(screen ? screen->availableGeometry().size() : QSize())));
}

void Run(const QString &line)
{
    const QString command = line.section(' ', 0, 0);
    // Everything after the first space, so "menu Save as..." gives the argument "Save as...".
    const QString argument = line.section(' ', 1);
    if (command == "minimise") {
        QWidget *window = WindowTitled(argument);
        if (!window)
            return Say("error no window titled " + argument);
        window->showMinimized();
    } else if (command == "menu") {
        QAction *action = MenuCommand(argument);
        if (!action)
            return Say("error no menu command " + argument);
        action->trigger();
    } else if (command == "state") {
        DescribeWindow(Form1);
        DescribeWindow(Form2);
    } else {
        // Errors return before "ok", so each command gets exactly one final line.
        return Say("error unknown command " + command);
    }
    Say("ok");
}

} // namespace

void StartTestControlIfAsked()
{
    if (!qEnvironmentVariableIsSet("KETTO_TEST_CONTROL"))
        return;
    // Unbuffered, a line is read a byte at a time and never waits for more than the test sent.
    auto *input = new QFile(qApp);
    if (!input->open(0, QIODevice::ReadOnly | QIODevice::Unbuffered))
        return;
    auto *notifier = new QSocketNotifier(0, QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [input, notifier] {
        const QByteArray line = input->readLine();
        // An empty read means the input is closed; disabling stops the notifier from firing again
        // and again at end of file.
        if (line.isEmpty()) {
            // The test closed its end.
            notifier->setEnabled(false);
            return;
        }
        Run(QString::fromUtf8(line).trimmed());
    });
}
