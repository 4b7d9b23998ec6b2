// The entry function: the start-up order of the three windows, then the main loop.
#include "app/test_control.h"
#include "canvas_window/canvas_window.h"
#include "new_canvas_dialog/new_canvas_dialog.h"
#include "platform/replace_file.h"
#include "widgets/application.h"
#include "stamp_list_window/stamp_list_window.h"

#include <filesystem>
#include <system_error>

int main(int argc, char **argv)
{
    // A save over a hard-linked file that an earlier run did not live to finish is finished
    // first, before anything could open the half-written file.
    RecoverInterruptedSaves();
    // The decoder helper starts and loads its modules while Qt connects to the display and the
    // windows are made; the canvas window takes the plug-ins from there.
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error)
        TForm1::LoadPluginsAhead(self.string());
    TApplication application(argc, argv);
    try {
        Application->Initialize();
        Application->CreateForm(Form1);
        Application->CreateForm(Form2);
        Form1->FollowStampList(Form2);
        Application->CreateForm(Form3);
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
