// The canvas window's plug-ins: loaded from the program's own folder, at start or later, on a
// thread of their own or when first needed.
#include "canvas_window/canvas_window.h"

#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "image_loading/spi_loader.h"
#include "platform/text.h"
#include "widgets/application.h"

namespace {

// Plug-ins come from the program's own folder, never from the working directory, and run in
// the decoder helper beside them, so that a module that crashes or hangs cannot take the canvas
// with it.
void LoadPluginsFrom(const std::string &folder) { SpiLoader.LoadPlugins(folder.c_str(), folder + "/ketto-decoder"); }

// The load LoadPluginsAhead started, until a window takes it. (A future would serve, but the
// one-time initialisation behind it has the program link the dynamic loader itself.)
struct TLoadAhead {
    bool Later = false;
    std::string Folder;
    std::thread Thread;
    std::exception_ptr Error;

    ~TLoadAhead()
    {
        if (Thread.joinable())
            Thread.join();
    }
};
TLoadAhead LoadAhead;

void TakePluginsFrom(const std::string &folder)
{
    LoadAhead.Later = false;
    if (LoadAhead.Thread.joinable()) {
        LoadAhead.Thread.join();
        std::exception_ptr error = std::exchange(LoadAhead.Error, nullptr);
        if (LoadAhead.Folder == folder) {
            if (error)
                std::rethrow_exception(error);
            return;
        }
        // A load from another folder is not what this window needs, failed or not, so the
        // plug-ins are loaded again.
    }
    LoadPluginsFrom(folder);
}

// What needs the plug-ins before the start-up took them, such as a command the event loop's
// first round delivered ahead of it, takes them here.
void TakeLatePlugins()
{
    if (LoadAhead.Later || LoadAhead.Thread.joinable())
        TakePluginsFrom(ExtractFilePath(Application->ExeName()));
}

} // namespace

void TForm1::LoadPluginsLater() { LoadAhead.Later = true; }
bool TForm1::PluginsLater() { return LoadAhead.Later; }

void TForm1::LoadPluginsAhead(const std::string &programFile)
{
    if (LoadAhead.Thread.joinable())
        return;
    LoadAhead.Folder = ExtractFilePath(programFile);
    try {
        LoadAhead.Thread = std::thread([folder = LoadAhead.Folder] {
            try {
                LoadPluginsFrom(folder);
            } catch (...) {
                LoadAhead.Error = std::current_exception();
            }
        });
    } catch (const std::system_error &) {
        // Without a thread to spare, TakePlugins loads them itself, as it would have anyway.
    }
}

void TForm1::TakePlugins(const std::string &programFile) { TakePluginsFrom(ExtractFilePath(programFile)); }

void TForm1::NeedPlugins() { TakeLatePlugins(); }
