// How long a press takes to reach the screen, against a minimal Qt program that stamps the same
// picture into an image on a press and repaints that rectangle: at most 1.3 times as long, for
// stamps of 64, 256 and 1024 pixels square, with the history on. And after a warm-up a press
// takes no page faults.
//
// Both programs run at once on one X server, each with a canvas of the same size. The pointer is
// moved over a canvas and held still, then XTest presses the button, and the press is timed from
// the moment the request is sent to the first DAMAGE report on the root window that touches the
// stamp's rectangle, which is when its pixels are on the screen. Presses of the two programs
// alternate, so that a busy moment of the machine falls on both alike, and the medians are
// compared. Each press lands a few pixels from the one before it, so that every press changes
// the canvas and the history keeps something for each, as it does for a painter.
//
// The page faults are the program's minor faults (from /proc/PID/stat) from just before a press
// is sent to its pixels landing.
//
// Needs an X server with the XTest and DAMAGE extensions (DISPLAY), of at least 2400 by 1200
// pixels; scripts/bench gives it a private one.
#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "bench_pictures.h"
#include "beside.h"
#include "raster/bitmap.h"

extern char **environ;

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The canvas both programs paint on: large enough for the largest stamp with room to move.
constexpr int kCanvas = 1040;
// Where the reference window stands; the program's canvas window stands at its own place.
constexpr int kReferenceX = 1300, kReferenceY = 52;
// Where the presses land on each canvas: they alternate between two points a few pixels apart.
constexpr int kPressX = 4, kPressY = 4, kPressStep = 6;

// The reference: a window whose whole client area is a canvas, and a press that stamps the
// picture into it and repaints the stamp's rectangle.
class ReferenceCanvas : public QWidget {
public:
    explicit ReferenceCanvas(const QImage &picture)
        : picture_(picture), canvas_(kCanvas, kCanvas, QImage::Format_RGB32)
    {
        canvas_.fill(Qt::black);
        setAttribute(Qt::WA_OpaquePaintEvent);
        setWindowTitle("press reference");
        setFixedSize(kCanvas, kCanvas);
        move(kReferenceX, kReferenceY);
    }

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        const QPoint at = event->position().toPoint();
        {
            QPainter painter(&canvas_);
            painter.drawImage(at, picture_);
        }
        update(QRect(at, picture_.size()));
    }
    void paintEvent(QPaintEvent *event) override
    {
        QPainter painter(this);
        painter.drawImage(event->rect(), canvas_, event->rect());
    }

private:
    QImage picture_;
    QImage canvas_;
};

int Reference(int argc, char **argv, const char *picture)
{
    QApplication application(argc, argv);
    ReferenceCanvas canvas(QImage(QString::fromLocal8Bit(picture)).convertToFormat(QImage::Format_RGB32));
    canvas.show();
    return application.exec();
}


// A child process started in `folder` with its standard input on a pipe, so that the program's
// test control channel can be written to, and its output thrown away.
struct Child {
    pid_t pid = -1;
    int input = -1;

    bool Start(const std::vector<std::string> &args, const fs::path &folder)
    {
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        int pipeEnds[2];
        if (pipe2(pipeEnds, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[0], 0);
        // The control channel's answers and Qt's remarks would only clutter the figures.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(pipeEnds[0]);
        input = pipeEnds[1];
        return failed == 0;
    }
    void Say(const std::string &line) const
    {
        const std::string text = line + "\n";
        (void)!write(input, text.data(), text.size());
    }
    // The process's minor page faults so far, or -1 when it cannot be read.
    long MinorFaults() const
    {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The name, in parentheses, may hold spaces; the fields are counted after it. minflt is
        // the tenth field, the seventh after the name.
        const size_t close = text.rfind(')');
        if (close == std::string::npos)
            return -1;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        for (int i = 0; i < 7 && fields >> field; ++i) {
        }
        long faults = -1;
        fields >> faults;
        return faults;
    }
    void Stop()
    {
        if (pid <= 0)
            return;
        if (input >= 0)
            close(input);
        kill(pid, SIGTERM);
        int status;
        waitpid(pid, &status, 0);
        pid = -1;
    }
};

class X {
public:
    bool Connect()
    {
        c_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c_))
            return false;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        const xcb_query_extension_reply_t *test = xcb_get_extension_data(c_, &xcb_test_id);
        const xcb_query_extension_reply_t *damage = xcb_get_extension_data(c_, &xcb_damage_id);
        if (!test || !test->present || !damage || !damage->present)
            return false;
        damageEvent_ = damage->first_event + XCB_DAMAGE_NOTIFY;
        free(xcb_damage_query_version_reply(c_, xcb_damage_query_version(c_, 1, 1), nullptr));
        const xcb_damage_damage_t watch = xcb_generate_id(c_);
        xcb_damage_create(c_, watch, root_, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
        xcb_flush(c_);
        return true;
    }
    void Disconnect() { xcb_disconnect(c_); }

    // The top-level window of this process with this name, or 0.
    xcb_window_t Find(const std::string &name, pid_t pid)
    {
        xcb_query_tree_reply_t *tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr);
        if (!tree)
            return 0;
        const xcb_atom_t pidAtom = Atom("_NET_WM_PID");
        xcb_window_t found = 0;
        const xcb_window_t *children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
            if (Property(children[i], XCB_ATOM_WM_NAME) != name)
                continue;
            const std::string owner = Property(children[i], pidAtom);
            if (owner.size() == 4 && *reinterpret_cast<const uint32_t *>(owner.data()) == uint32_t(pid))
                found = children[i];
        }
        free(tree);
        return found;
    }
    bool Viewable(xcb_window_t window)
    {
        xcb_get_window_attributes_reply_t *a =
            xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr);
        const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        free(a);
        return viewable;
    }
    // The window's place on the screen (its parent is the root) and its size.
    bool Geometry(xcb_window_t window, int &x, int &y, int &w, int &h)
    {
        xcb_get_geometry_reply_t *g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr);
        if (!g)
            return false;
        x = g->x, y = g->y, w = g->width, h = g->height;
        free(g);
        return true;
    }
    uint32_t Pixel(int x, int y)
    {
        xcb_get_image_reply_t *image = xcb_get_image_reply(
            c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, int16_t(x), int16_t(y), 1, 1, ~0u), nullptr);
        uint32_t pixel = 0;
        if (image && xcb_get_image_data_length(image) >= 4)
            std::memcpy(&pixel, xcb_get_image_data(image), 4);
        free(image);
        return pixel & 0xFFFFFF;
    }

    void Move(int x, int y)
    {
        xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, int16_t(x), int16_t(y), 0);
        xcb_flush(c_);
    }
    void Button(bool down)
    {
        xcb_test_fake_input(c_, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME,
                            XCB_NONE, 0, 0, 0);
        xcb_flush(c_);
    }
    void Click(int x, int y)
    {
        Move(x, y);
        Settle(0.05);
        Button(true);
        Button(false);
        Settle(0.15);
    }

    // Waits until a damage report touches [left, top, right, bottom) of the screen, up to
    // `limit` seconds; false when none did.
    bool WaitForDamage(int left, int top, int right, int bottom, double limit)
    {
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
        for (;;) {
            while (xcb_generic_event_t *e = xcb_poll_for_event(c_)) {
                bool hit = false;
                if ((e->response_type & 0x7F) == damageEvent_) {
                    const auto *d = reinterpret_cast<xcb_damage_notify_event_t *>(e);
                    const int x = d->area.x, y = d->area.y;
                    hit = x < right && x + d->area.width > left && y < bottom && y + d->area.height > top;
                }
                free(e);
                if (hit)
                    return true;
            }
            if (xcb_connection_has_error(c_) || Clock::now() >= deadline)
                return false;
            Wait(deadline);
        }
    }
    // Lets `seconds` pass, throwing away the events that come meanwhile.
    void Settle(double seconds)
    {
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        while (Clock::now() < deadline) {
            while (xcb_generic_event_t *e = xcb_poll_for_event(c_))
                free(e);
            Wait(deadline);
        }
        while (xcb_generic_event_t *e = xcb_poll_for_event(c_))
            free(e);
    }

private:
    void Wait(Clock::time_point deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return;
        const int fd = xcb_get_file_descriptor(c_);
        fd_set read;
        FD_ZERO(&read);
        FD_SET(fd, &read);
        timeval wait{long(left.count() / 1000000), long(left.count() % 1000000)};
        select(fd + 1, &read, nullptr, nullptr, &wait);
    }
    xcb_atom_t Atom(const char *name)
    {
        xcb_intern_atom_reply_t *r =
            xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 1, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t atom = r ? r->atom : XCB_NONE;
        free(r);
        return atom;
    }
    std::string Property(xcb_window_t window, xcb_atom_t property)
    {
        xcb_get_property_reply_t *r = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
        std::string value;
        if (r)
            value.assign(static_cast<const char *>(xcb_get_property_value(r)),
                         size_t(xcb_get_property_value_length(r)));
        free(r);
        return value;
    }

    xcb_connection_t *c_ = nullptr;
    xcb_window_t root_ = 0;
    uint8_t damageEvent_ = 0;
};

// Waits up to ten seconds for the process's window of this name to be on the screen.
xcb_window_t WaitForWindow(X &x, const std::string &name, pid_t pid)
{
    for (int i = 0; i < 200; ++i) {
        if (const xcb_window_t w = x.Find(name, pid); w && x.Viewable(w))
            return w;
        x.Settle(0.05);
    }
    return 0;
}

// One program being pressed on: where its canvas's top-left pixel is on the screen, and its
// press times and faults.
struct Target {
    Child child;
    int left = 0, top = 0;
    std::vector<double> seconds;
    long faults = 0;
    int pressed = 0;
};

// Presses once at the nth of the alternating points and waits for the stamp to land. False when
// it never did.
bool Press(X &x, Target &t, int n, int side, bool measured)
{
    const int px = t.left + kPressX + (n % 2) * kPressStep, py = t.top + kPressY + (n % 2) * kPressStep;
    x.Move(px, py);
    x.Settle(0.02);
    const long before = t.child.MinorFaults();
    const auto start = Clock::now();
    x.Button(true);
    const bool landed = x.WaitForDamage(px, py, px + side, py + side, 5);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long after = t.child.MinorFaults();
    x.Button(false);
    // The release, and whatever the program does while it is idle, fall before the next press.
    x.Settle(0.03);
    if (!landed)
        return false;
    if (measured) {
        t.seconds.push_back(seconds);
        t.faults += after - before;
        ++t.pressed;
    }
    return true;
}

double Quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[size_t(q * double(v.size() - 1) + 0.5)];
}

bool Verdict(const std::string &what, double value, double target)
{
    const bool met = value >= 0 && value <= target;
    std::printf("%-52s %7.3f  (target %.2f)%s\n", what.c_str(), value, target, met ? "" : "  MISSED");
    return met;
}

// Measures one stamp size; false when a figure missed its target or a press never landed.
bool MeasureSize(X &x, const fs::path &work, int side, int presses, int warmUp)
{
    const fs::path folder = work / std::to_string(side);
    fs::create_directories(folder / "stamps");
    bench_pictures::WriteSamples((folder / "stamps" / "stamp").string(), side, {"bmp"});
    TBitmap(kCanvas, kCanvas).SaveToFile((folder / "canvas.bmp").string());

    Target program, reference;
    const char *other = std::getenv("KETTO_PRESS_PROGRAM");
    // The program lists the files of its working folder, which holds the one stamp; its canvas
    // is the black picture named on its command line.
    if (!program.child.Start({other ? other : gui_bench::Beside("ketto"), (folder / "canvas.bmp").string()},
                             folder / "stamps") ||
        !reference.child.Start({gui_bench::Beside("press_bench"), "--reference",
                                (folder / "stamps" / "stamp.bmp").string()},
                               folder)) {
        std::fprintf(stderr, "press: cannot start the programs\n");
        return false;
    }
    bool ok = false;
    [&] {
        const xcb_window_t canvasWindow = WaitForWindow(x, "Ketto", program.child.pid);
        const xcb_window_t listWindow = WaitForWindow(x, "File", program.child.pid);
        const xcb_window_t referenceWindow = WaitForWindow(x, "press reference", reference.child.pid);
        if (!canvasWindow || !listWindow || !referenceWindow) {
            std::fprintf(stderr, "press: the windows did not appear\n");
            return;
        }
        x.Settle(0.5);
        // The stamp list gets the working folder's one picture as a user gives it: a click on
        // the file list's first line, then "←".
        int lx = 0, ly = 0, lw = 0, lh = 0;
        x.Geometry(listWindow, lx, ly, lw, lh);
        x.Click(lx + 150, ly + 5);
        x.Click(lx + 108, ly + 52);
        // The canvas window fits itself to the canvas, as Window > Adjust does.
        program.child.Say("menu Adjust");
        x.Settle(0.5);
        int cx = 0, cy = 0, cw = 0, ch = 0;
        x.Geometry(canvasWindow, cx, cy, cw, ch);
        if (cw != kCanvas || ch <= kCanvas) {
            std::fprintf(stderr, "press: the canvas window is %dx%d, not fitted to a %d pixel canvas\n", cw,
                         ch, kCanvas);
            return;
        }
        program.left = cx;
        program.top = cy + ch - kCanvas;
        int rx = 0, ry = 0, rw = 0, rh = 0;
        x.Geometry(referenceWindow, rx, ry, rw, rh);
        reference.left = rx;
        reference.top = ry;

        for (int n = 0; n < warmUp + presses; ++n)
            for (Target *t : {&program, &reference})
                if (!Press(x, *t, n, side, n >= warmUp)) {
                    std::fprintf(stderr, "press: a %d pixel stamp of the %s never reached the screen\n", side,
                                 t == &program ? "program" : "reference");
                    return;
                }
        // The stamp really is the picture: its middle is not the black canvas.
        if (x.Pixel(program.left + kPressX + side / 2, program.top + kPressY + side / 2) == 0) {
            std::fprintf(stderr, "press: the program's canvas shows no stamp\n");
            return;
        }
        ok = true;
    }();
    program.child.Stop();
    reference.child.Stop();
    if (!ok)
        return false;

    const double ours = Quantile(program.seconds, 0.5), theirs = Quantile(reference.seconds, 0.5);
    std::printf("%d px stamps, %d presses each: program %.2f ms (quartiles %.2f-%.2f), minimal Qt "
                "%.2f ms (%.2f-%.2f)\n",
                side, presses, ours * 1e3, Quantile(program.seconds, 0.25) * 1e3,
                Quantile(program.seconds, 0.75) * 1e3, theirs * 1e3, Quantile(reference.seconds, 0.25) * 1e3,
                Quantile(reference.seconds, 0.75) * 1e3);
    const std::string label = "press to pixel, " + std::to_string(side) + " px";
    bool met = Verdict(label + " / minimal Qt", ours / theirs, 1.3);
    met &= Verdict("  minor page faults per press", double(program.faults) / program.pressed, 0);
    return met;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 2 && std::strcmp(argv[1], "--reference") == 0)
        return Reference(argc, argv, argv[2]);
    if (!std::getenv("DISPLAY")) {
        std::printf("press: no X server (DISPLAY is not set), nothing measured\n");
        return 0;
    }
    X x;
    if (!x.Connect()) {
        std::fprintf(stderr, "press: the X server lacks XTest or DAMAGE\n");
        return 1;
    }
    // The children draw on the X server, whatever platform the other benchmarks use, and keep
    // their state apart from the user's, so that no recovery copy is offered to them.
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("KETTO_TEST_CONTROL", "1", 1);
    const fs::path work = fs::temp_directory_path() / ("ketto-press-bench-" + std::to_string(getpid()));
    fs::create_directories(work / "state");
    setenv("XDG_STATE_HOME", (work / "state").c_str(), 1);

    int presses = 200;
    if (const char *n = std::getenv("KETTO_PRESS_COUNT"))
        presses = std::max(5, std::atoi(n));
    bool met = true;
    std::vector<int> sizes{64, 256, 1024};
    if (const char *only = std::getenv("KETTO_PRESS_SIZE"))
        sizes = {std::atoi(only)};
    for (int side : sizes)
        met &= MeasureSize(x, work, side, presses, 20);
    x.Disconnect();
    fs::remove_all(work);
    return met ? 0 : 1;
}
