/* Asks a window to close the way a window manager does: a WM_DELETE_WINDOW client message.
 * Usage: wm-close WINDOW-ID. Exit 0 when sent, 1 on usage or X errors, 3 if the window does
 * not take part in WM_DELETE_WINDOW. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: wm-close WINDOW-ID\n");
        return 1;
    }
    Display *dpy = XOpenDisplay(NULL);
    if (!dpy) {
        fprintf(stderr, "wm-close: cannot open display\n");
        return 1;
    }
    Window win = (Window)strtoul(argv[1], NULL, 0);
    Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
    Atom delete_window = XInternAtom(dpy, "WM_DELETE_WINDOW", False);

    /* A window manager only sends the message to windows that ask for it. */
    Atom *list = NULL;
    int n = 0, found = 0;
    if (XGetWMProtocols(dpy, win, &list, &n)) {
        for (int i = 0; i < n; i++)
            found |= list[i] == delete_window;
        XFree(list);
    }
    if (!found) {
        fprintf(stderr, "wm-close: window %#lx does not support WM_DELETE_WINDOW\n", win);
        XCloseDisplay(dpy);
        return 3;
    }

    XEvent ev = {0};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = win;
    ev.xclient.message_type = protocols;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = (long)delete_window;
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, win, False, NoEventMask, &ev);
    XSync(dpy, False);
    XCloseDisplay(dpy);
    return 0;
}
