// SPDX-License-Identifier: GPL-3.0-or-later
/* Asks a window to close the way a window manager does: a WM_DELETE_WINDOW client message.
 * Usage: wm-close [--wait] WINDOW-ID. With --wait it then waits (10 s at most) until the window
 * is unmapped or destroyed and prints when it learned so, on the monotonic clock in ms.
 * Exit 0 when sent (and, with --wait, seen to go), 1 on usage or X errors, 3 if the window does
 * not take part in WM_DELETE_WINDOW, 4 if it did not go. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

/* Whether win was unmapped or destroyed before the deadline. */
static int wait_gone(Display *dpy, Window win, double deadline) {
    for (;;) {
        while (XPending(dpy)) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if ((ev.type == UnmapNotify && ev.xunmap.window == win) ||
                (ev.type == DestroyNotify && ev.xdestroywindow.window == win))
                return 1;
        }
        double left = deadline - now_ms();
        if (left <= 0)
            return 0;
        struct pollfd pfd = {ConnectionNumber(dpy), POLLIN, 0};
        poll(&pfd, 1, (int)left + 1);
    }
}

int main(int argc, char **argv) {
    int wait = argc == 3 && strcmp(argv[1], "--wait") == 0;
    if (argc != 2 + wait) {
        fprintf(stderr, "usage: wm-close [--wait] WINDOW-ID\n");
        return 1;
    }
    Display *dpy = XOpenDisplay(NULL);
    if (!dpy) {
        fprintf(stderr, "wm-close: cannot open display\n");
        return 1;
    }
    Window win = (Window)strtoul(argv[1 + wait], NULL, 0);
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
    /* Listening before the message goes out, so the unmap cannot slip by. */
    if (wait)
        XSelectInput(dpy, win, StructureNotifyMask);

    XEvent ev = {0};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = win;
    ev.xclient.message_type = protocols;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = (long)delete_window;
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, win, False, NoEventMask, &ev);
    XSync(dpy, False);
    int rc = 0;
    if (wait) {
        if (wait_gone(dpy, win, now_ms() + 10000)) {
            printf("%.3f\n", now_ms());
        } else {
            fprintf(stderr, "wm-close: window %#lx still there after 10 s\n", win);
            rc = 4;
        }
    }
    XCloseDisplay(dpy);
    return rc;
}
