// The entry function: the start-up order of the three windows, then the main loop.
#include "app/test_control.h"
#include "canvas_window/canvas_window.h"
#include "new_canvas_dialog/new_canvas_dialog.h"
#include "widgets/application.h"
#include "stamp_list_window/stamp_list_window.h"

int main(int argc, char **argv)
{
    TApplication application(argc, argv);
    try {
        Application->Initialize();
        Application->CreateForm(Form1);
        Application->CreateForm(Form2);
        Form1->FollowStampList(Form2);
        Application->CreateForm(Form3);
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
