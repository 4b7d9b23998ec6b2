// The entry function: the start-up order of the three windows, then the main loop.
#include "app/test_control.h"
#include "canvas_window/canvas_window.h"
#include "new_canvas_dialog/new_canvas_dialog.h"
#include "platform/replace_file.h"
#include "widgets/application.h"
#include "stamp_list_window/stamp_list_window.h"

#include <QTimer>

int main(int argc, char **argv)
{
    // A save over a hard-linked file that an earlier run did not live to finish is finished
    // first, before anything could open the half-written file.
    RecoverInterruptedSaves();
    TApplication application(argc, argv);
    // The decoder helper the plug-ins run in starts once the windows are on their way to the
    // screen: started earlier, it competed with them for the processor. The event loop's first
    // round starts loading the plug-ins on a thread of its own, decodes the icon meanwhile, and
    // then waits for them, before anything the loop does later could need them.
    TForm1::LoadPluginsLater();
    QTimer::singleShot(0, [] {
        if (TForm1::PluginsLater())
            TForm1::LoadPluginsAhead(Application->ExeName());
    });
    try {
        Application->Initialize();
        Application->CreateForm(Form1);
        Application->CreateForm(Form2);
        Form1->FollowStampList(Form2);
        Application->CreateForm(Form3);
        QTimer::singleShot(0, qApp, [] {
            Guard([] {
                if (TForm1::PluginsLater())
                    TForm1::TakePlugins(Application->ExeName());
                Form2->ShowPluginKinds();
            });
        });
        // The canvas a run that did not end cleanly left unsaved is offered back first, so
        // that a picture named on the command line then opens over it as one more undoable step.
        Form1->OfferRecoveryCopiesSoon();
        // A picture named on the command line (a file manager's "Open With") opens as Open
        // opens it, once the windows are shown.
        const std::string file = StartupFile(argc, argv);
        if (!file.empty())
            Form1->OpenSoon(file);
        StartTestControlIfAsked();
    } catch (const EPlatformError &error) {
        Application->ShowException(error);
        return 0;
    }
    Application->Run();
    return 0;
}
