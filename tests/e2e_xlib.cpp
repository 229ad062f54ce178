// Closes a window the way a window manager does when the user clicks its close button: it sends
// the window a WM_PROTOCOLS client message carrying WM_DELETE_WINDOW. Xvfb runs no window manager,
// and `xdotool windowclose` destroys the window instead of asking it to close.
//
// Kept apart from the tests: Xlib's macros (None, True, Status...) clash with GoogleTest's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

static bool windowGone = false;

// The window may already be gone, because the viewer quit on its own in the meantime. That is not
// an error, and Xlib's default handler would end the test process.
static int NoteXError(Display*, XErrorEvent* error)
{
    if (error->error_code == BadWindow) windowGone = true;
    return 0;
}

// A window manager asks only windows that list WM_DELETE_WINDOW; it kills any other window's
// client. False when the display cannot be opened or the window does not list it; true when the
// message was sent, or the window is already gone.
bool RequestWindowClose(const std::string& displayName, unsigned long window)
{
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) return false;
    windowGone = false;
    const XErrorHandler previous = XSetErrorHandler(NoteXError);
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);

    bool listed = false;
    Atom* atoms = nullptr;
    int count = 0;
    if (XGetWMProtocols(display, window, &atoms, &count)) {
        for (int i = 0; i < count; ++i) listed |= atoms[i] == deleteWindow;
        XFree(atoms);
    }
    if (listed) {
        XEvent event = {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = long(deleteWindow);
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, &event);
        XSync(display, False);
    }
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return listed || windowGone;
}
