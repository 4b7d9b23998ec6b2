// How long the program takes from its start to its windows on the screen, against a minimal Qt
// program (a main window with a menu and a label) started the same way, in the same run: at most
// 1.3 times as long.
//
// Each start is timed from the moment the process is spawned to the X server's MapNotify of its
// last top-level window (the program maps its canvas and its stamp list windows, the reference
// one window), seen through a connection of the benchmark's own. Starts of the two alternate, so
// that a busy moment of the machine falls on both alike, and the medians are compared. Each
// start runs in a process group of its own, and the next one begins only when every process of
// the last has ended: the program's decoder helper too, which would otherwise still be exiting
// while the reference starts.
//
// Needs an X server (DISPLAY); scripts/bench gives it one. Without one it says so and measures
// nothing.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <csignal>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "beside.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

int ReferenceWindow(int argc, char **argv)
{
    QApplication application(argc, argv);
    QMainWindow window;
    QMenu *file = window.menuBar()->addMenu("&File");
    file->addAction("&Open...");
    file->addAction("&Quit");
    window.setCentralWidget(new QLabel("Ketto"));
    window.resize(408, 438);
    window.show();
    return application.exec();
}


// Ends every process of the group the child leads and waits for all of them. The benchmark is
// their subreaper, so a helper the child started becomes its own to wait for once the child has
// gone. One that outlives the polite request by a second is killed.
void EndGroup(pid_t group)
{
    kill(-group, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    for (;;) {
        int status;
        const pid_t ended = waitpid(-group, &status, WNOHANG);
        if (ended < 0)
            return;
        if (ended == 0) {
            if (Clock::now() > deadline)
                kill(-group, SIGKILL);
            usleep(1000);
        }
    }
}

// Seconds from the spawn of argv to the mapping of `windows` top-level windows, or -1 when
// they were not all mapped within ten seconds. The process is ended afterwards either way.
double TimeToMapped(xcb_connection_t *x, const std::vector<std::string> &args, int windows)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // Events left from an earlier start do not count for this one.
    while (xcb_generic_event_t *e = xcb_poll_for_event(x))
        std::free(e);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    const auto start = Clock::now();
    pid_t child;
    const int failed = posix_spawn(&child, argv[0], nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0)
        return -1;
    double seconds = -1;
    int mapped = 0;
    const auto deadline = start + std::chrono::seconds(10);
    const int fd = xcb_get_file_descriptor(x);
    while (mapped < windows && Clock::now() < deadline) {
        xcb_generic_event_t *e = xcb_poll_for_event(x);
        if (!e) {
            if (xcb_connection_has_error(x))
                break;
            fd_set read;
            FD_ZERO(&read);
            FD_SET(fd, &read);
            timeval wait{0, 20000};
            select(fd + 1, &read, nullptr, nullptr, &wait);
            continue;
        }
        if ((e->response_type & 0x7F) == XCB_MAP_NOTIFY &&
            !reinterpret_cast<xcb_map_notify_event_t *>(e)->override_redirect && ++mapped == windows)
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::free(e);
    }
    EndGroup(child);
    return seconds;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--reference-window") == 0)
        return ReferenceWindow(argc, argv);
    if (!std::getenv("DISPLAY")) {
        std::printf("startup: no X server (DISPLAY is not set), nothing measured\n");
        return 0;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    xcb_connection_t *x = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(x)) {
        std::fprintf(stderr, "startup: cannot connect to the X server\n");
        return 1;
    }
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(x, screen->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(x);

    // The children draw on the X server, whatever platform the other benchmarks use.
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // Another build of the program may be named, to compare before and after a change.
    const char *other = std::getenv("KETTO_STARTUP_PROGRAM");
    const std::vector<std::string> program{other ? other : gui_bench::Beside("ketto")};
    const std::vector<std::string> reference{gui_bench::Beside("startup_bench"), "--reference-window"};
    // A start takes a tenth of a second, and on a shared machine many land on a busy moment;
    // more of them keep the median steadier from one run to the next.
    int runs = 31;
    if (const char *n = std::getenv("KETTO_STARTUP_RUNS"))
        runs = std::max(3, std::atoi(n));
    // One start of each first, unmeasured, so that both find their libraries in the page cache.
    TimeToMapped(x, program, 2);
    TimeToMapped(x, reference, 1);
    std::vector<double> ours, theirs;
    for (int i = 0; i < runs; ++i) {
        const double a = TimeToMapped(x, program, 2);
        const double b = TimeToMapped(x, reference, 1);
        if (a < 0 || b < 0) {
            std::fprintf(stderr, "startup: a window was not mapped within ten seconds\n");
            return 1;
        }
        ours.push_back(a);
        theirs.push_back(b);
    }
    xcb_disconnect(x);
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    std::printf("start to mapped windows, %d starts each: program %.1f ms (%.1f-%.1f), minimal Qt window "
                "%.1f ms (%.1f-%.1f)\n",
                runs, Median(ours) * 1e3, ours.front() * 1e3, ours.back() * 1e3, Median(theirs) * 1e3,
                theirs.front() * 1e3, theirs.back() * 1e3);
    const double ratio = Median(ours) / Median(theirs);
    std::printf("%-52s %7.3f  (target %.2f)%s\n", "start-up / minimal Qt window", ratio, 1.3,
                ratio <= 1.3 ? "" : "  MISSED");
    return 0;
}
