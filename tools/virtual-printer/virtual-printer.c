// SPDX-License-Identifier: GPL-3.0-or-later
/* A stand-in for the 0483:5710 printer: a umockdev testbed whose usbfs node answers like the
 * printer, with a command run under the umockdev preload so the real libusb talks to it. */
#define _GNU_SOURCE /* struct ucred */
#include <errno.h>
#include <glib-unix.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <linux/usbdevice_fs.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <umockdev.h>
#include <unistd.h>

#define PRINTER_VID 0x0483
#define PRINTER_PID 0x5710
#define EP_OUT 0x01
#define EP_IN 0x81
#define SERIAL_INDEX 3 /* iSerialNumber, the one string the printer has */
#define MAX_PRINTERS 32

typedef enum { PHASE_ANNOUNCE, PHASE_DATA, PHASE_POLL } Phase;
typedef enum { HANG_NONE, HANG_ANSWER, HANG_POLL_READ, HANG_POLL_WRITE } HangMode;

/* One entry of --states: its reply, and the number of the last poll that gets it. */
typedef struct {
    gchar *reply;
    guint64 last;
} State;

/* The options: every printer behaves alike, each with counters of its own. */
typedef struct {
    gchar *answer;
    State *states;
    guint n_states;
    HangMode hang;
    guint hang_from;
    guint short_write;
    gint64 unplug_after;
    gint refuse_errno;
    guint refuse_from;
    guint answer_delay_ms;
    guint urb_delay_ms;
    gint urb_errno;
    guint urb_error_from;
    gint overcount;
    gboolean overcount_in, overcount_out;
    guint vanish_ms;
} Behaviour;

static Behaviour opt;

/* One printer's state, guarded by lock. */
typedef struct {
    guint index;   /* in libusb's walk of the busses */
    gchar *serial; /* NULL for none */
    Phase phase;
    gboolean size_known;
    guint64 announced;
    guint64 data_bytes;
    guint data_urbs;
    guint polls;
    guint claims;
    guint urbs;
    gboolean unplugged;
    gboolean vanished;
    GByteArray *reply;
    gboolean reply_ready;
    struct Handle *claimed_by; /* the handle holding interface 0 */

    FILE *received;
    FILE *announcement;
} Printer;

typedef struct {
    Printer *printer; /* NULL for a device that is not the printer */
    guint bus, addr, vid, pid;
    gchar name[16];
    gchar *syspath;
    gchar *description; /* what umockdev_testbed_add_from_string took */
} Device;

/* One open of a device node, as the kernel keeps it per file handle: its URBs and its claim.
 * Reference counted: a late URB completion may outlive the close. */
typedef struct Handle {
    Device *dev;
    UMockdevIoctlClient *client; /* held until the close */
    guint id;
    gint pid;
    ino_t socket;                  /* of the connection, in seen_sockets */
    GQueue done;                   /* completed URBs, oldest first */
    GQueue pending;                /* submitted URBs that have not completed */
    GQueue discarded;              /* cancelled URBs waiting to be reaped */
    UMockdevIoctlData *parked_arg; /* a blocking REAPURB waiting for a URB */
} Handle;

static UMockdevTestbed *testbed;
static FILE *trace_out;
static GMutex trace_lock;
static gint64 start_us;
/* Guards the printers' and the handles' state: the handler runs on umockdev's worker thread,
 * timers and the close watch on the main thread. */
static GMutex lock;
static guint next_handle_id = 1;
static GList *handles;           /* open ones */
static GHashTable *seen_sockets; /* inodes of our sockets whose peer is known */

static Handle *handle_of(UMockdevIoctlClient *c) {
    return g_object_get_data(G_OBJECT(c), "vp-handle");
}

static void trace(const Device *dev, UMockdevIoctlClient *c, const char *fmt, ...)
    G_GNUC_PRINTF(3, 4);

static void trace(const Device *dev, UMockdevIoctlClient *c, const char *fmt, ...) {
    if (!trace_out)
        return;
    // Formats the prefix before taking trace_lock; trace_lock is separate from lock, so trace may
    // be called with lock held or not. A NULL client prints #0, the id that no handle is given.
    va_list ap;
    va_start(ap, fmt);
    g_mutex_lock(&trace_lock);
    // Prints milliseconds since start_us with three decimals, the device's "bus/addr" name and the
    // handle id. The id is read through handle_of, so any client passed in must still have its
    // handle set.
    fprintf(trace_out, "%10.3f %s #%u ", (g_get_monotonic_time() - start_us) / 1000.0, dev->name,
            c ? handle_of(c)->id : 0);
    vfprintf(trace_out, fmt, ap);
    fputc('\n', trace_out);
    fflush(trace_out);
    g_mutex_unlock(&trace_lock);
    va_end(ap);
}

/* Printable excerpt of transfer bytes for the trace. */
static gchar *excerpt(const guint8 *data, gsize len) {
    // Copies at most the first 40 bytes and escapes the quote, the backslash and every
    // non-printable byte as \xNN. For example, the three bytes o, k, newline give "ok\x0a", and a
    // longer buffer is marked by "..." after the closing quote.
    GString *s = g_string_new("\"");
    for (gsize i = 0; i < len && i < 40; i++) {
        if (data[i] >= 0x20 && data[i] < 0x7f && data[i] != '"' && data[i] != '\\')
            g_string_append_c(s, (gchar)data[i]);
        else
            g_string_append_printf(s, "\\x%02x", data[i]);
    }
    g_string_append(s, len > 40 ? "\"..." : "\"");
    return g_string_free(s, FALSE);
}

static gboolean is_poll(const guint8 *data, gsize len) {
    // Only exactly four bytes count, so "M700\n" or "M700 " is not a poll and take_out treats it
    // as job data or as unexpected bytes.
    return len == 4 && memcmp(data, "M700", 4) == 0;
}

static gboolean is_announcement(const guint8 *data, gsize len) {
    // A prefix match: any OUT transfer starting with "M28 " is an announcement, whatever follows.
    return len >= 4 && memcmp(data, "M28 ", 4) == 0;
}

static void write_file(FILE *f, const guint8 *data, gsize len) {
    // Does nothing for a NULL file (no capture asked for) or for zero bytes, so callers need no
    // checks of their own.
    if (f && len && fwrite(data, 1, len, f) != len)
        g_printerr("virtual-printer: cannot write a capture file\n");
}

// Serves both ways: parse_errno_from looks names up here for --refuse-claim and --urb-error, and
// errno_name maps values back for the trace. Only these four are accepted.
static const struct {
    const char *name;
    gint value;
} errno_names[] = {{"EBUSY", EBUSY}, {"EPERM", EPERM}, {"EPROTO", EPROTO}, {"EPIPE", EPIPE}};

static const char *errno_name(gint value) {
    for (gsize i = 0; i < G_N_ELEMENTS(errno_names); i++)
        if (errno_names[i].value == value)
            return errno_names[i].name;
    // Any value outside the table, including 0, shows as "?" in the trace.
    return "?";
}

static struct usbdevfs_urb *urb_of(UMockdevIoctlData *urbd) {
    // The resolved data begins with the usbdevfs_urb struct as the client laid it out, so its
    // fields can be read and written in place.
    return (struct usbdevfs_urb *)urbd->data;
}

static void complete_urb(Handle *h, UMockdevIoctlData *urbd);

/* The lie of --overcount: more bytes moved than the URB's buffer holds. */
static void overstate(struct usbdevfs_urb *urb) {
    // Example: a 64-byte IN buffer with --overcount 5:in reports actual_length 69. The option
    // parser caps N at G_MAXINT / 2.
    if (urb->endpoint == EP_IN ? opt.overcount_in : opt.overcount_out)
        urb->actual_length = urb->buffer_length + opt.overcount;
}

/* Hand a queued reply to the IN URB; a real device sends it as one transfer, so any rest of
 * it that does not fit is dropped. Returns how many bytes it copied. */
static guint fill_in(Printer *p, UMockdevIoctlData *urbd, UMockdevIoctlData *buf) {
    struct usbdevfs_urb *urb = urb_of(urbd);
    // Example: the reply "PrintFinished" (13 bytes) against an 8-byte buffer copies "PrintFin",
    // and the other five bytes are lost when the reply is cleared below.
    guint n = MIN((guint)urb->buffer_length, p->reply->len);
    memcpy(buf->data, p->reply->data, n);
    urb->actual_length = (int)n;
    urb->status = 0;
    overstate(urb);
    // Clearing here means each queued reply is delivered at most once, to whichever handle's IN
    // URB takes it first.
    g_byte_array_set_size(p->reply, 0);
    p->reply_ready = FALSE;
    return n;
}

static void queue_reply(Printer *p, const char *text) {
    // Replaces any reply not yet read, so two polls before one read leave only the second poll's
    // reply. It only stores the reply: an IN URB already pending is not filled here, and only
    // answer_late looks for one.
    g_byte_array_set_size(p->reply, 0);
    g_byte_array_append(p->reply, (const guint8 *)text, (guint)strlen(text));
    p->reply_ready = TRUE;
}

/* The reply to poll n; the last entry repeats. */
static const gchar *state_at(guint64 n) {
    // Binary search for the first entry whose cumulative last is at least n. opt.n_states is at
    // least 1 once main has accepted --states, so hi never wraps. Example with "A*3,B" (last 3 and
    // 4): poll 2 gives A, poll 4 gives B, and poll 5 matches no entry, so lo stops at the last
    // index and B repeats.
    guint lo = 0, hi = opt.n_states - 1;
    while (lo < hi) {
        guint mid = (lo + hi) / 2;
        if (opt.states[mid].last < n)
            lo = mid + 1;
        else
            hi = mid;
    }
    return opt.states[lo].reply;
}

/* The first IN URB waiting on the device, from any handle; its link in *in. */
static Handle *waiting_in(const Device *dev, GList **in) {
    // Scans handles in open order and each handle's pending queue oldest first, so the reply goes
    // to the earliest IN URB of the earliest-opened handle of this device.
    for (GList *hl = handles; hl; hl = hl->next) {
        Handle *h = hl->data;
        for (GList *l = h->dev == dev ? h->pending.head : NULL; l; l = l->next)
            if (urb_of(l->data)->endpoint == EP_IN) {
                *in = l;
                return h;
            }
    }
    return NULL;
}

/* Main thread: the delayed reply to the announcement, for an IN URB that may already wait. */
static gboolean answer_late(gpointer data) {
    // Runs from the g_timeout_add in take_announcement. It takes lock because submit_urb may be
    // filling or queueing URBs on the worker thread at the same time.
    Device *dev = data;
    Printer *p = dev->printer;
    g_mutex_lock(&lock);
    // The reply is queued even when no IN URB waits: then the next IN submit picks it up through
    // reply_ready.
    queue_reply(p, opt.answer);
    GList *l = NULL;
    Handle *h = waiting_in(dev, &l);
    UMockdevIoctlData *urbd = l ? l->data : NULL;
    g_autoptr(UMockdevIoctlData) buf =
        urbd ? umockdev_ioctl_data_resolve(urbd, offsetof(struct usbdevfs_urb, buffer),
                                           (gsize)urb_of(urbd)->buffer_length, NULL)
             : NULL;
    // A NULL buf means no IN URB is waiting, or its buffer could not be resolved; the reply then
    // stays queued.
    if (buf) {
        // Unlinks the URB from pending before completing it, so a later DISCARDURB for the same
        // address answers EINVAL instead of cancelling a completed URB.
        g_queue_delete_link(&h->pending, l);
        gchar *ex = excerpt(buf->data, fill_in(p, urbd, buf));
        trace(dev, h->client, "REPLY late %s", ex);
        g_free(ex);
        complete_urb(h, urbd);
        // Drops the reference that pending held; complete_urb has taken its own for the done
        // queue, or handed the URB to a parked reap.
        g_object_unref(urbd);
    }
    g_mutex_unlock(&lock);
    return G_SOURCE_REMOVE;
}

static void take_announcement(Device *dev, UMockdevIoctlClient *c, const guint8 *data, gsize len) {
    Printer *p = dev->printer;
    // Copies the bytes into a terminated string so strrchr and strtoull can be used.
    gchar *text = g_strndup((const gchar *)data, len);
    // The last 'S' is taken, so an 'S' inside the file name does not matter. For "M28 temp.gcode
    // S1234", s points at "S1234".
    const gchar *s = strrchr(text, 'S');
    gchar *end = NULL;
    // The size counts only when a digit follows the 'S' and, as checked below, the number runs to
    // the end of the text. So "S1234" gives 1234, while "S12x", "S" or a missing S leave the size
    // unknown.
    p->size_known = s && s[1] >= '0' && s[1] <= '9';
    p->announced = p->size_known ? g_ascii_strtoull(s + 1, &end, 10) : 0;
    if (p->size_known && *end != '\0')
        p->size_known = FALSE;
    g_free(text);

    // The announcement file holds only the latest announcement: it is rewound and truncated before
    // each write, and flushed so that a test can read it while the command runs.
    if (p->announcement) {
        rewind(p->announcement);
        if (ftruncate(fileno(p->announcement), 0) != 0)
            g_printerr("virtual-printer: cannot truncate the announcement file\n");
        write_file(p->announcement, data, len);
        fflush(p->announcement);
    }
    gchar *ex = excerpt(data, len);
    if (p->size_known)
        trace(dev, c, "ANNOUNCE %s size=%" G_GUINT64_FORMAT, ex, p->announced);
    else
        trace(dev, c, "ANNOUNCE %s size=unknown", ex);
    g_free(ex);

    // A new announcement starts a new job: the byte and URB counts start again. The poll count
    // does not, so --states keeps advancing across jobs.
    p->data_bytes = 0;
    p->data_urbs = 0;
    // With --hang answer nothing is queued, so the IN read after the announcement never completes.
    // With --answer-delay the reply is queued later on the main thread.
    if (opt.hang == HANG_ANSWER) {
        trace(dev, c, "HANG answer");
    } else if (opt.answer_delay_ms) {
        g_timeout_add(opt.answer_delay_ms, answer_late, dev);
    } else {
        queue_reply(p, opt.answer);
    }
    /* Whatever follows "ok" in the answer, the job comes next. */
    gboolean ok = g_str_has_prefix(opt.answer, "ok");
    // Examples: with "ok" and S500 the next 500 bytes are job data. With "ok" and S0 there is no
    // job to take, so polling starts at once. A reply like "no" goes straight to PHASE_POLL.
    p->phase = ok && !(p->size_known && p->announced == 0) ? PHASE_DATA : PHASE_POLL;
}

/* What the printer does with the bytes of one OUT URB; returns how many it accepted. */
static gsize take_out(Device *dev, UMockdevIoctlClient *c, const guint8 *data, gsize len,
                      gboolean *hang) {
    Printer *p = dev->printer;
    *hang = FALSE;
    // The first OUT transfer of a printer is taken as the announcement whatever it holds. Later,
    // only an "M28 " transfer seen in PHASE_POLL restarts; during PHASE_DATA an M28 is job data.
    if (p->phase == PHASE_ANNOUNCE || (p->phase == PHASE_POLL && is_announcement(data, len))) {
        take_announcement(dev, c, data, len);
        return len;
    }
    if (p->phase == PHASE_DATA) {
        // With an unknown size, left is G_MAXUINT64, which is never 4, so in that case any poll
        // ends the job.
        guint64 left = p->size_known ? p->announced - p->data_bytes : G_MAXUINT64;
        /* A poll before all announced bytes came ends the upload, except when it is exactly
         * the last four bytes of the job. */
        if (is_poll(data, len) && left != 4) {
            // Example: announced 100, 60 bytes in, and an M700 arrives: the job ends early and
            // this same M700 is then answered as a poll below. With 96 bytes in, left is 4, so the
            // M700 is stored as the job's last four bytes.
            trace(dev, c, "DATA-END early after %" G_GUINT64_FORMAT " bytes", p->data_bytes);
            p->phase = PHASE_POLL;
        } else {
            gsize n = len;
            p->data_urbs++;
            // data_urbs counts the job's OUT URBs from 1 and is reset by each announcement, so
            // --short-write N hits the N-th URB of every job.
            if (opt.short_write && p->data_urbs == opt.short_write) {
                // A one-byte URB is accepted with 0 bytes instead of wrapping around. Only the
                // accepted bytes are captured and counted.
                n = len > 1 ? len - 1 : 0;
                trace(dev, c, "SHORT %zu of %zu", n, len);
            }
            write_file(p->received, data, n);
            p->data_bytes += n;
            trace(dev, c, "DATA %zu total=%" G_GUINT64_FORMAT, n, p->data_bytes);
            // The job ends on the URB that reaches the announced size, even if it overshoots.
            // Example: announced 100, 90 bytes in, then a 64-byte URB: all 64 are accepted, 54 are
            // reported as EXTRA, and the printer moves to PHASE_POLL.
            if (p->size_known && p->data_bytes >= p->announced) {
                if (p->data_bytes > p->announced)
                    trace(dev, c, "EXTRA %" G_GUINT64_FORMAT " bytes over the announced size",
                          p->data_bytes - p->announced);
                trace(dev, c, "DATA-END complete");
                p->phase = PHASE_POLL;
            }
            return n;
        }
    }
    // In PHASE_ANNOUNCE's successors only polls are understood; other bytes are reported as
    // accepted in full, logged, and still written to the received capture.
    if (!is_poll(data, len)) {
        gchar *ex = excerpt(data, len);
        trace(dev, c, "UNEXPECTED %zu bytes %s", len, ex);
        g_free(ex);
        write_file(p->received, data, len);
        return len;
    }
    p->polls++;
    // The hang applies from the hang_from-th poll on. HANG_POLL_READ still accepts the write and
    // just queues no reply; HANG_POLL_WRITE also keeps the OUT URB pending, through *hang.
    if (opt.hang != HANG_NONE && opt.hang != HANG_ANSWER && p->polls >= opt.hang_from) {
        trace(dev, c, "POLL %u", p->polls);
        trace(dev, c, "HANG poll %s", opt.hang == HANG_POLL_READ ? "read" : "write");
        *hang = opt.hang == HANG_POLL_WRITE;
        return len;
    }
    // The poll count is 1 for the first poll ever, matching the cumulative last values of
    // --states.
    const gchar *state = state_at(p->polls);
    trace(dev, c, "POLL %u -> %s", p->polls, state);
    queue_reply(p, state);
    return len;
}

static void complete_urb(Handle *h, UMockdevIoctlData *urbd) {
    // A parked blocking REAPURB takes the URB directly: the URB does not go into done, and the
    // parked ioctl completes with success, so it is delivered exactly once.
    if (h->parked_arg) {
        /* A blocking REAPURB is waiting: hand this URB over at once. */
        umockdev_ioctl_data_set_ptr(h->parked_arg, 0, urbd);
        umockdev_ioctl_client_complete(h->client, 0, 0);
        g_clear_object(&h->parked_arg);
        return;
    }
    // The done queue takes a reference of its own; the caller keeps and drops its own reference.
    g_queue_push_tail(&h->done, g_object_ref(urbd));
}

/* Drops what the kernel drops at a close: the handle's URBs and its claim. */
static void clear_handle(gpointer data) {
    // Serves both as the close of a handle and as the destructor of the reference-counted box, so
    // it must be harmless on queues that are already empty.
    Handle *h = data;
    g_queue_clear_full(&h->done, g_object_unref);
    g_queue_clear_full(&h->pending, g_object_unref);
    g_queue_clear_full(&h->discarded, g_object_unref);
    g_clear_object(&h->parked_arg);
    // Releases interface 0 only if this handle held it, so another handle's claim survives this
    // close.
    if (h->dev->printer && h->dev->printer->claimed_by == h)
        h->dev->printer->claimed_by = NULL;
}

// Keeps one box reference on the handle and one object reference on the URB, so both outlive a
// close that happens before the --urb-delay timer fires.
typedef struct {
    Handle *handle;
    UMockdevIoctlData *urbd;
} LateUrb;

/* Main thread: the end of an OUT URB on a slow link, unless it was discarded meanwhile. */
static gboolean complete_late(gpointer data) {
    LateUrb *late = data;
    g_mutex_lock(&lock);
    // The URB is still pending only if neither DISCARDURB nor a close (clear_handle empties
    // pending) removed it. Otherwise nothing is completed, and the URB's later reap returns the
    // discard instead.
    if (g_queue_remove(&late->handle->pending, late->urbd)) {
        complete_urb(late->handle, late->urbd);
        g_object_unref(late->urbd);
    }
    // Drops the timer's hold on the handle. If the handle was closed meanwhile, this is the last
    // reference, and clear_handle runs before the box is freed.
    g_rc_box_release_full(late->handle, clear_handle);
    g_mutex_unlock(&lock);
    // The LateUrb's own URB reference goes after the lock is released, whichever branch was taken.
    g_object_unref(late->urbd);
    g_free(late);
    return G_SOURCE_REMOVE;
}

static void submit_urb(Device *dev, UMockdevIoctlClient *c, UMockdevIoctlData *arg) {
    // Runs on umockdev's worker thread with lock held by on_ioctl. The ioctl itself is always
    // completed, with an error or with success; errors of the transfer go in the URB's status and
    // show at reap.
    Printer *p = dev->printer;
    Handle *h = handle_of(c);
    // First the fixed-size URB header is resolved from the client. Its buffer is resolved only
    // after the checks below, since its length comes from the header.
    g_autoptr(UMockdevIoctlData) urbd =
        umockdev_ioctl_data_resolve(arg, 0, sizeof(struct usbdevfs_urb), NULL);
    if (!urbd) {
        umockdev_ioctl_client_complete(c, -1, EFAULT);
        return;
    }
    struct usbdevfs_urb *urb = urb_of(urbd);
    // Only bulk URBs to the two endpoints are taken; a negative buffer_length would turn into a
    // huge size when cast below.
    if (urb->type != USBDEVFS_URB_TYPE_BULK || urb->buffer_length < 0 ||
        (urb->endpoint != EP_OUT && urb->endpoint != EP_IN)) {
        trace(dev, c, "SUBMIT refused type=%u ep=%02x", urb->type, urb->endpoint);
        umockdev_ioctl_client_complete(c, -1, EINVAL);
        return;
    }
    // The unplug is triggered on a submit during PHASE_DATA once the job has reached the
    // threshold, so --unplug-after 0 unplugs on the first submit after an "ok". After that it
    // lasts for every request.
    if (!p->unplugged && opt.unplug_after >= 0 && p->phase == PHASE_DATA &&
        p->data_bytes >= (guint64)opt.unplug_after) {
        p->unplugged = TRUE;
        trace(dev, c, "UNPLUG after %" G_GUINT64_FORMAT " data bytes", p->data_bytes);
    }
    if (p->unplugged) {
        trace(dev, c, "SUBMIT ep=%02x len=%d -> ENODEV", urb->endpoint, urb->buffer_length);
        umockdev_ioctl_client_complete(c, -1, ENODEV);
        return;
    }
    // A handle may submit without claiming as long as no other handle holds interface 0; then no
    // claim is recorded for it.
    if (p->claimed_by && p->claimed_by != h) {
        /* The kernel would claim the interface for this handle, and cannot. */
        trace(dev, c, "SUBMIT ep=%02x len=%d -> EBUSY, claimed by #%u", urb->endpoint,
              urb->buffer_length, p->claimed_by->id);
        umockdev_ioctl_client_complete(c, -1, EBUSY);
        return;
    }
    g_autoptr(UMockdevIoctlData) buf = umockdev_ioctl_data_resolve(
        urbd, offsetof(struct usbdevfs_urb, buffer), (gsize)urb->buffer_length, NULL);
    if (!buf) {
        umockdev_ioctl_client_complete(c, -1, EFAULT);
        return;
    }
    trace(dev, c, "SUBMIT ep=%02x len=%d urb=%#lx", urb->endpoint, urb->buffer_length,
          urbd->client_addr);

    // p->urbs counts only while --urb-error is set. With EPROTO:3, URBs 1 and 2 behave normally
    // and URB 3 and every later one complete at once with status -EPROTO and no data, on both
    // endpoints.
    if (opt.urb_errno && ++p->urbs >= opt.urb_error_from) {
        /* The device took nothing and said so in the URB's status. */
        trace(dev, c, "URB-ERROR %s", errno_name(opt.urb_errno));
        urb->status = -opt.urb_errno;
        urb->actual_length = 0;
        complete_urb(h, urbd);
    } else if (urb->endpoint == EP_OUT) {
        // take_out runs at submit time, so the printer sees the bytes even when the completion is
        // delayed or withheld.
        gboolean hang = FALSE;
        gsize n = take_out(dev, c, buf->data, (gsize)urb->buffer_length, &hang);
        // A hung OUT URB waits in pending with its own reference, and only DISCARDURB or a close
        // takes it away.
        if (hang) {
            g_queue_push_tail(&h->pending, g_object_ref(urbd));
        } else {
            urb->actual_length = (int)n;
            urb->status = 0;
            overstate(urb);
            // With a delay, the result is filled in now but the URB sits in pending until
            // complete_late. Pending and the LateUrb each hold one URB reference, and the LateUrb
            // also holds the handle.
            if (opt.urb_delay_ms) {
                LateUrb *late = g_new(LateUrb, 1);
                late->handle = g_rc_box_acquire(h);
                late->urbd = g_object_ref(urbd);
                g_queue_push_tail(&h->pending, g_object_ref(urbd));
                g_timeout_add(opt.urb_delay_ms, complete_late, late);
            } else {
                complete_urb(h, urbd);
            }
        }
    } else if (p->reply_ready) {
        // An IN URB with a reply due completes at once. One without stays pending until
        // answer_late fills it or the caller discards it; a reply queued later by a poll does not
        // reach it.
        gchar *ex = excerpt(buf->data, fill_in(p, urbd, buf));
        trace(dev, c, "REPLY %s", ex);
        g_free(ex);
        complete_urb(h, urbd);
    } else {
        g_queue_push_tail(&h->pending, g_object_ref(urbd));
    }
    // Success for the submit ioctl itself, after every path that did not complete with an error
    // above.
    umockdev_ioctl_client_complete(c, 0, 0);
}

static void reap_urb(Device *dev, UMockdevIoctlClient *c, UMockdevIoctlData *arg,
                     gboolean blocking) {
    Printer *p = dev->printer;
    Handle *h = handle_of(c);
    // Discarded URBs are reaped before completed ones, and each queue is reaped oldest first.
    UMockdevIoctlData *urbd = g_queue_pop_head(&h->discarded);
    if (!urbd)
        urbd = g_queue_pop_head(&h->done);
    // The caller's argument is where the URB's address is written, so an unreadable argument fails
    // with EFAULT, dropping the reference taken from the queue.
    g_autoptr(UMockdevIoctlData) ptr = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), NULL);
    if (!ptr) {
        if (urbd)
            g_object_unref(urbd);
        umockdev_ioctl_client_complete(c, -1, EFAULT);
        return;
    }
    // With nothing to reap, the order of the checks below decides: unplugged gives ENODEV,
    // REAPURBNDELAY gives EAGAIN, a second blocking reap while one is parked gives EBUSY, and
    // otherwise the ioctl stays uncompleted until complete_urb answers it.
    if (!urbd) {
        if (p->unplugged) {
            umockdev_ioctl_client_complete(c, -1, ENODEV);
        } else if (!blocking) {
            umockdev_ioctl_client_complete(c, -1, EAGAIN);
        } else if (h->parked_arg) {
            umockdev_ioctl_client_complete(c, -1, EBUSY);
        } else {
            // The parked argument holds its own reference until complete_urb writes the URB into
            // it. The ioctl is deliberately left uncompleted here.
            trace(dev, c, "REAP blocking, waiting");
            h->parked_arg = g_object_ref(ptr);
        }
        return;
    }
    struct usbdevfs_urb *urb = urb_of(urbd);
    trace(dev, c, "REAP%s urb=%#lx ep=%02x status=%d actual=%d", blocking ? " blocking" : "",
          urbd->client_addr, urb->endpoint, urb->status, urb->actual_length);
    // Gives the caller the client-side address of its URB, which libusb uses to find its transfer.
    umockdev_ioctl_data_set_ptr(ptr, 0, urbd);
    umockdev_ioctl_client_complete(c, 0, 0);
    // Drops the reference the done or discarded queue held; the URB is no longer tracked by this
    // handle.
    g_object_unref(urbd);
}

static void discard_urb(Device *dev, UMockdevIoctlClient *c, UMockdevIoctlData *arg) {
    Handle *h = handle_of(c);
    // The argument is the URB's address in the client, compared with client_addr of each pending
    // URB of this handle only.
    gulong addr = *(gulong *)arg->data;
    for (GList *l = h->pending.head; l; l = l->next) {
        UMockdevIoctlData *urbd = l->data;
        if (urbd->client_addr != addr)
            continue;
        // The URB moves to discarded with the reference pending held, with status -ENOENT and
        // nothing moved, and is reaped before any completed URB.
        g_queue_delete_link(&h->pending, l);
        urb_of(urbd)->status = -ENOENT;
        urb_of(urbd)->actual_length = 0;
        trace(dev, c, "DISCARD urb=%#lx ep=%02x", addr, urb_of(urbd)->endpoint);
        g_queue_push_tail(&h->discarded, urbd);
        umockdev_ioctl_client_complete(c, 0, 0);
        return;
    }
    // A URB that already completed, was already discarded, or belongs to another handle is not
    // pending here, so the ioctl fails with EINVAL.
    trace(dev, c, "DISCARD urb=%#lx not pending", addr);
    umockdev_ioctl_client_complete(c, -1, EINVAL);
}

/* A request on endpoint 0. The printer has string descriptors only: its language, US
 * English, and its serial number; it stalls anything else. */
static void control(Device *dev, UMockdevIoctlClient *c, UMockdevIoctlData *arg) {
    Printer *p = dev->printer;
    g_autoptr(UMockdevIoctlData) ctd =
        umockdev_ioctl_data_resolve(arg, 0, sizeof(struct usbdevfs_ctrltransfer), NULL);
    if (!ctd) {
        umockdev_ioctl_client_complete(c, -1, EFAULT);
        return;
    }
    const struct usbdevfs_ctrltransfer *ct = (const struct usbdevfs_ctrltransfer *)ctd->data;
    // Buffer for a string descriptor: byte 0 the length (set below), byte 1 type 3, then UTF-16LE
    // units. Here it is preset as descriptor 0, whose one LANGID is 0x0409 in little-endian order.
    // Main limits serial numbers to 126 units, so 2 + 2 * 126 bytes always suffice.
    guint8 desc[2 + 2 * 126] = {0, 3, 0x09, 0x04};
    glong len = -1; /* a stall */
    // Only a standard device-to-host GET_DESCRIPTOR for a string type is answered, and none after
    // an unplug. The language in wIndex is not checked.
    if (ct->bRequestType == 0x80 && ct->bRequest == 6 /* GET_DESCRIPTOR */ &&
        ct->wValue >> 8 == 3 /* string */ && !p->unplugged) {
        // String 0 is the language list: four bytes, length, type and 0x0409.
        if ((ct->wValue & 0xff) == 0) {
            len = 4;
        } else if ((ct->wValue & 0xff) == SERIAL_INDEX && p->serial) {
            // Example: serial "A17" is 3 UTF-16 units, so the descriptor is 2 + 2 * 3 = 8 bytes:
            // 08 03 41 00 31 00 37 00. A printer with no serial, or any other index, keeps len at
            // -1 and stalls.
            gunichar2 *text = g_utf8_to_utf16(p->serial, -1, NULL, &len, NULL);
            for (glong i = 0; i < len; i++) {
                desc[2 + 2 * i] = text[i] & 0xff;
                desc[3 + 2 * i] = text[i] >> 8;
            }
            len = 2 + 2 * len;
            g_free(text);
        }
    }
    if (len >= 0) {
        desc[0] = (guint8)len;
        // The reply is cut to wLength while desc[0] keeps the full length, so a 2-byte read
        // returns the length and type that libusb can use to ask again.
        len = MIN(len, ct->wLength);
        g_autoptr(UMockdevIoctlData) buf =
            len ? umockdev_ioctl_data_resolve(ctd, offsetof(struct usbdevfs_ctrltransfer, data),
                                              (gsize)len, NULL)
                : NULL;
        if (len && !buf) {
            umockdev_ioctl_client_complete(c, -1, EFAULT);
            return;
        }
        if (buf)
            memcpy(buf->data, desc, (gsize)len);
        trace(dev, c, "CONTROL string %u lang=%04x -> %ld bytes", ct->wValue & 0xffu, ct->wIndex,
              len);
        // A control ioctl's result is the number of bytes transferred, so len is passed as the
        // return value.
        umockdev_ioctl_client_complete(c, len, 0);
        return;
    }
    // Any request not answered above stalls with EPIPE, or fails with ENODEV once the printer is
    // unplugged.
    gint err = p->unplugged ? ENODEV : EPIPE;
    trace(dev, c, "CONTROL type=%02x req=%02x value=%04x index=%04x len=%u -> %s", ct->bRequestType,
          ct->bRequest, ct->wValue, ct->wIndex, ct->wLength, err == ENODEV ? "ENODEV" : "EPIPE");
    umockdev_ioctl_client_complete(c, -1, err);
}

static guint interface_of(UMockdevIoctlData *arg) {
    // Reads the interface number that CLAIMINTERFACE and RELEASEINTERFACE pass by pointer. An
    // unreadable argument yields G_MAXUINT, which is not 0, so a claim then fails with EINVAL and
    // a release too.
    g_autoptr(UMockdevIoctlData) d =
        umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), NULL);
    return d ? *(unsigned int *)d->data : G_MAXUINT;
}

/* Main thread: the vanished printer is plugged in again. */
static gboolean come_back(gpointer data) {
    // Adds the device back from the description saved by describe or redescribe, so the node and
    // sysfs entry come back with the same descriptors and serial number.
    Device *dev = data;
    GError *error = NULL;
    if (umockdev_testbed_add_from_string(testbed, dev->description, &error)) {
        trace(dev, NULL, "BACK");
    } else {
        g_printerr("virtual-printer: cannot put %s back: %s\n", dev->name, error->message);
        g_error_free(error);
    }
    return G_SOURCE_REMOVE;
}

// Connected to "handle-ioctl" for every device. TRUE means this handler has answered the request
// through umockdev_ioctl_client_complete or will answer it later, as with a parked REAPURB; FALSE
// leaves the request unhandled by this handler.
static gboolean on_ioctl(UMockdevIoctlBase *handler, UMockdevIoctlClient *c, Device *dev) {
    (void)handler;
    gulong req = umockdev_ioctl_client_get_request(c);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(c);
    Printer *p = dev->printer;

    // CONNECTINFO is answered for non-printer devices too, so that enumeration of --extra devices
    // works. It reports the device address and a full-speed link.
    if (req == USBDEVFS_CONNECTINFO) {
        g_autoptr(UMockdevIoctlData) ci =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(struct usbdevfs_connectinfo), NULL);
        if (!ci)
            return FALSE;
        ((struct usbdevfs_connectinfo *)ci->data)->devnum = dev->addr;
        ((struct usbdevfs_connectinfo *)ci->data)->slow = 0;
        umockdev_ioctl_client_complete(c, 0, 0);
        return TRUE;
    }
    // The first USBDEVFS_IOCTL on a printer triggers --vanish once. The request then falls through
    // to the check below, which leaves it unhandled.
    if (req == USBDEVFS_IOCTL && p && opt.vanish_ms && !p->vanished) {
        /* libusb's scan ends with this hub query: the printer is listed but about to be gone. */
        p->vanished = TRUE;
        // Removes the sysfs device and, below, the node, so a command that opens the printer after
        // its scan finds it missing until come_back runs.
        umockdev_testbed_remove_device(testbed, dev->syspath);
        /* umockdev leaves the node behind, and that is what libusb opens. */
        gchar *root = umockdev_testbed_get_root_dir(testbed);
        gchar *node = g_build_filename(root, "dev", "bus", "usb", dev->name, NULL);
        if (g_unlink(node) != 0)
            g_printerr("virtual-printer: cannot remove %s: %s\n", node, g_strerror(errno));
        g_free(node);
        g_free(root);
        trace(dev, c, "VANISH for %u ms", opt.vanish_ms);
        g_timeout_add(opt.vanish_ms, come_back, dev);
    }
    // Only the requests that drive a transfer are emulated; everything else is left to umockdev.
    if (req != USBDEVFS_CLAIMINTERFACE && req != USBDEVFS_RELEASEINTERFACE &&
        req != USBDEVFS_SUBMITURB && req != USBDEVFS_REAPURB && req != USBDEVFS_REAPURBNDELAY &&
        req != USBDEVFS_DISCARDURB && req != USBDEVFS_CONTROL)
        return FALSE; /* e.g. the hub port query, which libusb does without */

    // A --extra device answers every emulated request with EPERM, so a command that tries to use
    // it gets a clear failure.
    if (!p) {
        trace(dev, c, "UNEXPECTED ioctl %#lx on a device that is not the printer", req);
        umockdev_ioctl_client_complete(c, -1, EPERM);
        return TRUE;
    }

    Handle *h = handle_of(c);
    // The printer state below is shared with the main thread's timers and close watch; every case
    // finishes its ioctl before the lock is released, except a parked REAPURB.
    g_mutex_lock(&lock);
    switch (req) {
    case USBDEVFS_CLAIMINTERFACE: {
        guint iface = interface_of(arg);
        // Every claim attempt counts, failed ones included, so --refuse-claim EPERM:2 lets the
        // first claim through and refuses the second and all later ones.
        p->claims++;
        if (p->unplugged) {
            trace(dev, c, "CLAIM if=%u -> ENODEV", iface);
            umockdev_ioctl_client_complete(c, -1, ENODEV);
        } else if (opt.refuse_errno && p->claims >= opt.refuse_from) {
            trace(dev, c, "CLAIM if=%u -> refused %s", iface, g_strerror(opt.refuse_errno));
            umockdev_ioctl_client_complete(c, -1, opt.refuse_errno);
        } else if (iface == 0 && p->claimed_by && p->claimed_by != h) {
            /* One file handle at a time holds an interface, as with the kernel. */
            trace(dev, c, "CLAIM if=0 -> EBUSY, claimed by #%u", p->claimed_by->id);
            umockdev_ioctl_client_complete(c, -1, EBUSY);
        } else {
            trace(dev, c, "CLAIM if=%u", iface);
            // Claims of other interfaces fail with EINVAL, since the printer has only interface 0.
            // A handle claiming interface 0 again while it holds it succeeds.
            if (iface == 0)
                p->claimed_by = h;
            umockdev_ioctl_client_complete(c, iface == 0 ? 0 : -1, iface == 0 ? 0 : EINVAL);
        }
        break;
    }
    case USBDEVFS_RELEASEINTERFACE: {
        guint iface = interface_of(arg);
        if (p->unplugged) {
            trace(dev, c, "RELEASE if=%u -> ENODEV", iface);
            umockdev_ioctl_client_complete(c, -1, ENODEV);
        } else if (iface != 0 || p->claimed_by != h) {
            trace(dev, c, "RELEASE if=%u -> EINVAL, not claimed by this handle", iface);
            umockdev_ioctl_client_complete(c, -1, EINVAL);
        } else {
            trace(dev, c, "RELEASE if=0");
            p->claimed_by = NULL;
            umockdev_ioctl_client_complete(c, 0, 0);
        }
        break;
    }
    case USBDEVFS_SUBMITURB:
        submit_urb(dev, c, arg);
        break;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        reap_urb(dev, c, arg, req == USBDEVFS_REAPURB);
        break;
    case USBDEVFS_DISCARDURB:
        discard_urb(dev, c, arg);
        break;
    case USBDEVFS_CONTROL:
        control(dev, c, arg);
        break;
    }
    g_mutex_unlock(&lock);
    return TRUE;
}

/* Marks every socket of ours as seen; returns the peer process of the one new connection, if
 * any. umockdev does not say which process a client is, but its connection's peer does. */
static gint see_sockets(ino_t *socket) {
    // Walks this process's open file descriptors. Each socket inode is added to seen_sockets once;
    // a newly added one whose peer is another process is taken as the new client's connection. If
    // several are new, the last found wins.
    gint pid = 0;
    GDir *dir = g_dir_open("/proc/self/fd", 0, NULL);
    for (const gchar *name; dir && (name = g_dir_read_name(dir));) {
        int fd = atoi(name);
        struct stat st;
        struct ucred cred;
        socklen_t len = sizeof cred;
        // g_hash_table_add returns FALSE for an inode already present, which skips sockets seen at
        // startup or at an earlier connect.
        if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) ||
            !g_hash_table_add(seen_sockets, GSIZE_TO_POINTER(st.st_ino)))
            continue;
        // The peer's credentials give its process. A pid of 0 or our own pid does not count, so
        // the result stays 0 when no client socket is new.
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 0 &&
            cred.pid != getpid()) {
            pid = cred.pid;
            *socket = st.st_ino;
        }
    }
    if (dir)
        g_dir_close(dir);
    return pid;
}

static void on_connected(UMockdevIoctlBase *handler, UMockdevIoctlClient *c, Device *dev) {
    (void)handler;
    Handle *h = g_rc_box_new0(Handle);
    h->dev = dev;
    /* This umockdev tells nobody about a close, so hold on to the client and watch it. */
    h->client = g_object_ref(c);
    g_queue_init(&h->done);
    g_queue_init(&h->pending);
    g_queue_init(&h->discarded);
    // Links the client to its handle for handle_of; drop_handle unsets it at the close.
    g_object_set_data(G_OBJECT(c), "vp-handle", h);
    g_mutex_lock(&lock);
    h->id = next_handle_id++;
    // Must run while the new connection is the only unseen socket, hence under lock and at connect
    // time.
    h->pid = see_sockets(&h->socket);
    handles = g_list_append(handles, h);
    g_mutex_unlock(&lock);
    // The process name is read from /proc outside the lock. pid 0, or a process that has already
    // gone, logs only the pid.
    gchar *comm_path = g_strdup_printf("/proc/%d/comm", h->pid);
    gchar *comm = NULL;
    if (h->pid && g_file_get_contents(comm_path, &comm, NULL, NULL))
        trace(dev, c, "OPEN pid=%d %s", h->pid, g_strchomp(comm));
    else
        trace(dev, c, "OPEN pid=%d", h->pid);
    g_free(comm);
    g_free(comm_path);
}

// 18 bytes of device descriptor plus the configuration's 32: 9 configuration, 9 interface and two
// 7-byte endpoint descriptors.
#define DESCRIPTORS_LEN 50

/* Descriptor set that libusb reads from the node: one configuration, interface 0 with a bulk
 * OUT and a bulk IN endpoint of 64 bytes (full speed); no manufacturer or product string. */
static void descriptors(const Device *dev, guint8 d[DESCRIPTORS_LEN]) {
    // Fields in order: bcdUSB 2.00, control packet size 64, vendor, product, bcdDevice 1.00, no
    // manufacturer or product string, the serial index or 0, one configuration. The
    // configuration's total length is 32, with bmAttributes 0x80 and MaxPower 50 (100 mA), and the
    // interface has two endpoints.
    const guint vid = dev->vid, pid = dev->pid;
    // The serial index is 0 for a --extra device, for a printer before main has set its serial,
    // and for a printer with serial "none".
    const guint8 serial = dev->printer && dev->printer->serial ? SERIAL_INDEX : 0;
    const guint8 set[DESCRIPTORS_LEN] = {
        18,       1,          0x00,     0x02, 0,    0, 0, 64,     vid & 0xff,
        vid >> 8, pid & 0xff, pid >> 8, 0x00, 0x01, 0, 0, serial, 1,  /* device */
        9,        2,          32,       0,    1,    1, 0, 0x80,   50, /* configuration */
        9,        4,          0,        0,    2,    0, 0, 0,      0,  /* interface 0 */
        7,        5,          EP_OUT,   2,    64,   0, 0,             /* bulk OUT */
        7,        5,          EP_IN,    2,    64,   0, 0,             /* bulk IN */
    };
    memcpy(d, set, sizeof set);
}

/* What umockdev_testbed_add_from_string takes for the device, kept for --vanish. */
static void describe(Device *dev) {
    // Builds a umockdev device record for umockdev_testbed_add_from_string. The descriptors appear
    // twice: as the /dev/bus/usb node's contents (N:) and as the sysfs descriptors attribute (H:).
    // The A: values end in an escaped newline, as sysfs attribute files do.
    guint8 d[DESCRIPTORS_LEN];
    descriptors(dev, d);
    GString *hex = g_string_new(NULL);
    for (gsize i = 0; i < sizeof d; i++)
        g_string_append_printf(hex, "%02X", d[i]); /* umockdev reads upper-case hex only */
    g_free(dev->description);
    dev->description =
        g_strdup_printf("P: %s\n"
                        "N: bus/usb/%s=%s\n"
                        "E: DEVNAME=/dev/bus/usb/%s\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\n"
                        "E: BUSNUM=%03u\nE: DEVNUM=%03u\n"
                        "A: busnum=%u\\n\nA: devnum=%u\\n\nA: speed=12\\n\n"
                        "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\nH: descriptors=%s\n",
                        dev->syspath + strlen("/sys"), dev->name, hex->str, dev->name, dev->bus,
                        dev->addr, dev->bus, dev->addr, dev->vid, dev->pid, hex->str);
    g_string_free(hex, TRUE);
}

static gboolean add_device(UMockdevTestbed *tb, Device *dev, GError **error) {
    // Example: bus 1, address 2 gives "001/002", which is also the node's path below /dev/bus/usb.
    g_snprintf(dev->name, sizeof dev->name, "%03u/%03u", dev->bus, dev->addr);
    UMockdevIoctlBase *handler = umockdev_ioctl_base_new();
    // Both signals carry the Device, so every handler knows its device without a lookup.
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(on_ioctl), dev);
    g_signal_connect(handler, "client-connected", G_CALLBACK(on_connected), dev);
    gchar *node = g_strdup_printf("/dev/bus/usb/%s", dev->name);
    /* The handler must be in place before the node appears. */
    gboolean ok = umockdev_testbed_attach_ioctl(tb, node, handler, error);
    g_object_unref(handler);
    if (ok) {
        // Example: bus 1, address 2 gives /sys/devices/pci0000:00/0000:00:11.0/usb1/1-2, one PCI
        // slot per bus.
        dev->syspath = g_strdup_printf("/sys/devices/pci0000:00/0000:00:%02x.0/usb%u/%u-%u",
                                       0x10 + dev->bus, dev->bus, dev->bus, dev->addr);
        // At this point printers have no serial yet; redescribe rewrites the descriptors once
        // number_printers has fixed their numbers.
        describe(dev);
        ok = umockdev_testbed_add_from_string(tb, dev->description, error);
    }
    g_free(node);
    return ok;
}

/* Numbers the printers as libusb 0.1 walks them: the busses, then each bus's nodes, both in
 * directory order (readdir, unsorted), so not always by number. */
static void number_printers(GPtrArray *devices, const gchar *usbfs) {
    // Needs every node to exist already. Each printer whose "bus/node" name matches a node gets
    // the next number in walk order, from 0; --extra devices are skipped and take no number.
    guint index = 0;
    GDir *busses = g_dir_open(usbfs, 0, NULL);
    for (const gchar *bus; busses && (bus = g_dir_read_name(busses));) {
        gchar *path = g_build_filename(usbfs, bus, NULL);
        GDir *nodes = g_dir_open(path, 0, NULL);
        for (const gchar *node; nodes && (node = g_dir_read_name(nodes));) {
            gchar *name = g_strdup_printf("%s/%s", bus, node);
            for (guint i = 0; i < devices->len; i++) {
                Device *dev = devices->pdata[i];
                if (dev->printer && strcmp(dev->name, name) == 0)
                    dev->printer->index = index++;
            }
            g_free(name);
        }
        if (nodes)
            g_dir_close(nodes);
        g_free(path);
    }
    if (busses)
        g_dir_close(busses);
}

/* Writes a file's bytes in place: its directory entry, and so libusb's order, stays. */
static gboolean overwrite(const gchar *path, const guint8 *data, gsize len) {
    // Opened with "r+b" so that the existing file is written over in place instead of being
    // replaced. A file that does not exist fails to open, and the failure is reported.
    FILE *f = fopen(path, "r+b");
    gboolean ok = f && fwrite(data, 1, len, f) == len;
    if (f && fclose(f) != 0)
        ok = FALSE;
    if (!ok)
        g_printerr("virtual-printer: cannot write %s\n", path);
    return ok;
}

/* A printer's serial number is known once its place in the walk is: its node and sysfs
 * descriptors then say whether it has one. */
static gboolean redescribe(Device *dev, const gchar *root) {
    // Computes the descriptors again now that the serial is set, and refreshes the saved
    // description for come_back.
    guint8 d[DESCRIPTORS_LEN];
    descriptors(dev, d);
    describe(dev);
    gchar *node = g_build_filename(root, "dev", "bus", "usb", dev->name, NULL);
    gchar *attr = g_build_filename(root, dev->syspath, "descriptors", NULL);
    // Both copies must match, since libusb reads the node and sysfs holds the attribute; the
    // second write is skipped if the first fails.
    gboolean ok = overwrite(node, d, sizeof d) && overwrite(attr, d, sizeof d);
    g_free(node);
    g_free(attr);
    return ok;
}

static void free_device(gpointer data) {
    Device *dev = data;
    // The capture files are closed unless they are stderr (the "-" path), which the program keeps
    // using.
    if (dev->printer) {
        if (dev->printer->received && dev->printer->received != stderr)
            fclose(dev->printer->received);
        if (dev->printer->announcement && dev->printer->announcement != stderr)
            fclose(dev->printer->announcement);
        g_byte_array_unref(dev->printer->reply);
        g_free(dev->printer->serial);
        g_free(dev->printer);
    }
    g_free(dev->syspath);
    g_free(dev->description);
    g_free(dev);
}

static gboolean parse_hang(const gchar *s) {
    // Splits at the first colon only. "answer" takes no number, so "answer:2" is rejected; "poll"
    // and "poll-write" take an optional start of 1 or more, with 1 as the default.
    gchar **parts = g_strsplit(s, ":", 2);
    gboolean ok = TRUE;
    opt.hang_from = 1;
    if (strcmp(parts[0], "answer") == 0 && !parts[1])
        opt.hang = HANG_ANSWER;
    else if (strcmp(parts[0], "poll") == 0)
        opt.hang = HANG_POLL_READ;
    else if (strcmp(parts[0], "poll-write") == 0)
        opt.hang = HANG_POLL_WRITE;
    else
        ok = FALSE;
    if (ok && parts[1]) {
        guint64 n = 0;
        // The range 1 to G_MAXUINT rejects "poll:0" and any number that would not fit in
        // hang_from.
        ok = g_ascii_string_to_unsigned(parts[1], 10, 1, G_MAXUINT, &n, NULL);
        opt.hang_from = (guint)n;
    }
    g_strfreev(parts);
    return ok;
}

/* "A,B*N,C": each reply for one poll, or with *N for N polls in a row. On a malformed entry
 * returns FALSE with *bad naming it. */
static gboolean parse_states(const gchar *list, gchar **bad) {
    // Each entry is split at its last '*', so a reply may itself contain '*': "a*b*2" gives the
    // reply "a*b" for two polls.
    gchar **entries = g_strsplit(list, ",", -1);
    guint n = g_strv_length(entries);
    guint64 last = 0;
    // At least one slot is allocated, so the array is valid even when the list is empty.
    opt.states = g_new0(State, MAX(n, 1));
    for (guint i = 0; i < n; i++) {
        gchar *star = strrchr(entries[i], '*');
        guint64 count = 1;
        // An empty or zero count, as in "X*" or "X*0", stops the loop with *bad set; n_states then
        // stays below n and the call fails.
        if (star && !g_ascii_string_to_unsigned(star + 1, 10, 1, G_MAXUINT, &count, NULL)) {
            *bad = g_strdup(entries[i]);
            break;
        }
        opt.states[i].reply =
            star ? g_strndup(entries[i], (gsize)(star - entries[i])) : g_strdup(entries[i]);
        // last is cumulative: "A,B*3,C" gives last values 1, 4 and 5, which state_at searches.
        last += count;
        opt.states[i].last = last;
        opt.n_states = i + 1;
    }
    g_strfreev(entries);
    // An empty --states string splits into no entries, so n is 0 and the call fails without naming
    // a bad entry.
    return opt.n_states == n && n > 0;
}

static void free_states(void) {
    // Frees only the entries that were filled, which is what n_states counts even after a failed
    // parse.
    for (guint i = 0; i < opt.n_states; i++)
        g_free(opt.states[i].reply);
    g_free(opt.states);
}

/* "NAME[:N]": *err gets the errno named, *from N (default 1). */
static gboolean parse_errno_from(const gchar *s, gint *err, guint *from) {
    // Any name in errno_names is accepted for either option. Example: "EPIPE:5" sets EPIPE from
    // the fifth event on, and "EPIPE" from the first.
    gchar **parts = g_strsplit(s, ":", 2);
    gboolean ok = FALSE;
    *from = 1;
    for (gsize i = 0; i < G_N_ELEMENTS(errno_names); i++) {
        if (strcmp(parts[0], errno_names[i].name) == 0) {
            *err = errno_names[i].value;
            ok = TRUE;
        }
    }
    if (ok && parts[1]) {
        guint64 n = 0;
        ok = g_ascii_string_to_unsigned(parts[1], 10, 1, G_MAXUINT, &n, NULL);
        *from = (guint)n;
    }
    g_strfreev(parts);
    return ok;
}

/* "N", "N:in" or "N:out": the lie and the URBs it is told on. */
static gboolean parse_overcount(const gchar *s) {
    gchar **parts = g_strsplit(s, ":", 2);
    guint64 n = 0;
    // N must be 1 or more, and its cap keeps the later sum buffer_length + N in int range for
    // buffers up to half of G_MAXINT.
    gboolean ok = g_ascii_string_to_unsigned(parts[0], 10, 1, G_MAXINT / 2, &n, NULL);
    opt.overcount = (gint)n;
    // No suffix enables both directions; "in" or "out" enables one. Any other suffix enables
    // neither, and the check below rejects it.
    opt.overcount_in = !parts[1] || strcmp(parts[1], "in") == 0;
    opt.overcount_out = !parts[1] || strcmp(parts[1], "out") == 0;
    ok = ok && (opt.overcount_in || opt.overcount_out);
    g_strfreev(parts);
    return ok;
}

/* "VID:PID" or "VID:PID@BUS", in hex and decimal. */
static gboolean parse_extra(const gchar *s, Device *dev) {
    guint vid, pid, bus = 1;
    char tail;
    // Example: "046d:c077" scans 2 fields and "046d:c077@3" scans 3. A fourth field means trailing
    // text after the bus, as in "@3x", and is rejected.
    int n = sscanf(s, "%4x:%4x@%u%c", &vid, &pid, &bus, &tail);
    if (n != 2 && n != 3)
        return FALSE;
    // "046d:c077@" scans only 2 fields but has an '@', which is rejected as a missing bus number.
    if (n == 2 && strchr(s, '@'))
        return FALSE;
    if (bus < 1 || bus > 127)
        return FALSE;
    dev->vid = vid;
    dev->pid = pid;
    dev->bus = bus;
    return TRUE;
}

static const gchar *find_preload(const gchar *const *candidates) {
    // Returns the first candidate that exists, in list order, or NULL when none does.
    for (; *candidates; candidates++)
        if (g_file_test(*candidates, G_FILE_TEST_EXISTS))
            return *candidates;
    return NULL;
}

/* The close of a handle, with the lock held. */
static void drop_handle(gpointer data) {
    // Called with lock held. The order matters: URBs and the claim go first, and the socket inode
    // leaves seen_sockets so that a later connection on a reused inode is seen as new.
    Handle *h = data;
    clear_handle(h);
    g_hash_table_remove(seen_sockets, GSIZE_TO_POINTER(h->socket));
    // The client must be unlinked from its handle before the reference to it is dropped.
    g_object_set_data(G_OBJECT(h->client), "vp-handle", NULL);
    g_clear_object(&h->client);
    // Releases the handles list's reference. A LateUrb still holding the handle keeps it alive
    // until complete_late runs; clear_handle runs again then, on empty queues.
    g_rc_box_release_full(h, clear_handle);
}

/* Logs each handle's close, a few milliseconds late at most. */
static gboolean watch_closes(gpointer data) {
    (void)data;
    g_mutex_lock(&lock);
    // next is saved first because the current link may be deleted in the loop body.
    for (GList *l = handles; l;) {
        GList *next = l->next;
        Handle *h = l->data;
        if (!umockdev_ioctl_client_get_connected(h->client)) {
            handles = g_list_delete_link(handles, l);
            // Traced before drop_handle, because trace reads the id through the client's handle,
            // which drop_handle unsets.
            trace(h->dev, h->client, "CLOSE");
            drop_handle(h);
        }
        l = next;
    }
    g_mutex_unlock(&lock);
    return G_SOURCE_CONTINUE;
}

/* The trace's lines that concern no device. */
static const Device no_device = {.name = "-------"};

/* The commands run: COMMAND first, then each --also. */
typedef struct {
    // The process; it is closed by on_child_exit.
    GPid pid;
    // The raw wait status, valid once exited is set; exit_code turns it into a return code.
    gint status;
    gboolean exited;
} Child;

// children holds one slot per command, in the order of commands. n_children counts those started,
// which forward_signal signals; n_running counts those not yet ended.
static Child *children;
static guint n_children, n_running;
static GMainLoop *loop;

static int exit_code(gint status) {
    // Example: a command ended by SIGTERM (15) gives 143. A status that shows neither an exit nor
    // a signal gives 1.
    return WIFEXITED(status)     ? WEXITSTATUS(status)
           : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                 : 1;
}

static void on_child_exit(GPid pid, gint status, gpointer data) {
    // data is the Child slot the watch was added with, so its status lands in the right slot.
    Child *child = data;
    child->status = status;
    child->exited = TRUE;
    g_spawn_close_pid(pid);
    trace(&no_device, NULL, "ENDED pid=%d exit=%d", pid, exit_code(status));
    // The main loop ends only when every started command has ended, not just COMMAND.
    if (--n_running == 0)
        g_main_loop_quit(loop);
}

/* A test's timeout or Ctrl+C must reach the commands, not leave them running without us. */
static gboolean forward_signal(gpointer data) {
    // Sends the received signal number on to each command still running. G_SOURCE_CONTINUE keeps
    // the source, so every repeated signal is forwarded too.
    for (guint i = 0; i < n_children; i++)
        if (!children[i].exited)
            kill(children[i].pid, GPOINTER_TO_INT(data));
    return G_SOURCE_CONTINUE;
}

static FILE *open_capture(const gchar *path) {
    // No path means no capture and no error. "-" means stderr, which free_device and main never
    // close.
    if (!path)
        return NULL;
    FILE *f = strcmp(path, "-") == 0 ? stderr : fopen(path, "wb");
    if (!f)
        g_printerr("virtual-printer: cannot open %s: %s\n", path, g_strerror(errno));
    return f;
}

// The --help text; its trace event names match those that trace prints.
static const gchar description[] =
    "Runs COMMAND so that its libusb-0.1 calls reach emulated printers (0483:5710, interface 0,\n"
    "bulk OUT 0x01 and IN 0x81, full speed) instead of real hardware, and exits with COMMAND's\n"
    "exit code (128+N if a signal N ended it). Standard input, output and error pass through.\n"
    "\n"
    "The printer's behaviour:\n"
    "  The first OUT transfer is the announcement \"M28 temp.gcode S<size>\"; it is answered on\n"
    "  the next IN transfer with --answer. After \"ok\" the next <size> bytes are the job (if\n"
    "  the size cannot be read, everything up to the first \"M700\"). Then every \"M700\" is\n"
    "  answered on the next IN transfer with the next entry of --states (REPLY*N counts for N\n"
    "  polls); the last one repeats.\n"
    "  An IN transfer with no answer due never completes, so the caller's timeout expires.\n"
    "  A later announcement starts a new job.\n"
    "  Its only string descriptor is the serial number (--serial), in US English (0x0409);\n"
    "  other requests on endpoint 0 stall (EPIPE).\n"
    "  As with the kernel, each open handle has URBs of its own, and one handle at a time holds\n"
    "  interface 0: another handle's claim, or its transfer, fails with EBUSY until it is\n"
    "  released or its handle closed.\n"
    "\n"
    "Trace lines (--trace): <ms since start> <bus/addr> #<open handle> EVENT ..., with EVENT one\n"
    "of OPEN (\"OPEN pid=<process> <its name>\"), CLOSE, CLAIM, RELEASE, SUBMIT, REAP, DISCARD,\n"
    "CONTROL, ANNOUNCE, REPLY, DATA, DATA-END, SHORT, EXTRA, POLL, HANG, UNPLUG, URB-ERROR,\n"
    "VANISH, BACK, UNEXPECTED; lines for no device (\"-------\") are START (the monotonic clock\n"
    "at time 0, in ms), PRINTER <number> <bus/addr> serial=<text or none> for each printer,\n"
    "RUN pid=<process> <command> and ENDED pid=<process> exit=<code> for each command, and\n"
    "EXIT. Only successful reaps are listed.\n"
    "\n"
    "Examples:\n"
    "  virtual-printer --states NotPrintFinished,PrintFinished -- usbprint\n"
    "  virtual-printer --states NotPrintFinished*43200,PrintFinished --faketime x100 -- usbprint\n"
    "  virtual-printer --hang answer --faketime x20 --trace - -- usbprint\n"
    "  virtual-printer --no-printer --extra 046d:c077 -- usbprint\n"
    "  virtual-printer --printers 2 --serial A17,none --received job -- usbprint\n"
    "  virtual-printer --also 'sh -c \"sleep 2; exec usbprint\"' -- usbprint";

// Exit codes: 2 for usage or setup errors, 127 when a command cannot be started, otherwise
// COMMAND's code as exit_code computes it.
int main(int argc, char **argv) {
    /* Freed on every return, so that a usage error leaks nothing either. */
    g_autofree gchar *answer = NULL, *states = NULL, *hang = NULL, *refuse = NULL;
    g_autofree gchar *received = NULL, *announcement = NULL, *trace_path = NULL;
    g_autofree gchar *faketime = NULL, *serials = NULL, *urb_error = NULL, *overcount = NULL;
    g_auto(GStrv) extras = NULL, also = NULL;
    gint short_write = 0, printer_bus = 1, answer_delay = 0, urb_delay = 0, vanish = 0;
    gint n_printers = 1;
    gint64 unplug_after = -1;
    gboolean no_printer = FALSE;
    GOptionEntry entries[] = {
        {"answer", 'a', 0, G_OPTION_ARG_STRING, &answer,
         "Reply to the announcement: ok (default), no, or any other text; the job follows any "
         "reply starting with ok",
         "TEXT"},
        {"states", 's', 0, G_OPTION_ARG_STRING, &states,
         "Replies to successive M700 polls, comma separated; REPLY*N stands for N polls in a row "
         "(N from 1 to 4294967295); the last entry repeats (default PrintFinished)",
         "LIST"},
        {"hang", 0, 0, G_OPTION_ARG_STRING, &hang,
         "Leave a transfer uncompleted: 'answer' (the reply to the announcement), 'poll[:N]' "
         "(the reads of poll N and later, default 1) or 'poll-write[:N]' (the M700 writes)",
         "WHAT"},
        {"answer-delay", 0, 0, G_OPTION_ARG_INT, &answer_delay,
         "Reply to the announcement MS milliseconds after it arrived (default at once)", "MS"},
        {"urb-delay", 0, 0, G_OPTION_ARG_INT, &urb_delay,
         "Complete every OUT URB MS milliseconds after it was submitted, as on a slow link", "MS"},
        {"urb-error", 0, 0, G_OPTION_ARG_STRING, &urb_error,
         "Complete the N-th URB and all later ones (default N=1) with status EPROTO or EPIPE, "
         "having moved nothing",
         "ERRNO[:N]"},
        {"overcount", 0, 0, G_OPTION_ARG_STRING, &overcount,
         "Report every URB, or only the IN or the OUT ones, as having moved N bytes more than "
         "its buffer holds",
         "N[:in|:out]"},
        {"vanish", 0, 0, G_OPTION_ARG_INT, &vanish,
         "Remove the printer's device node once libusb's scan has listed it, and put it back MS "
         "milliseconds later",
         "MS"},
        {"short-write", 0, 0, G_OPTION_ARG_INT, &short_write,
         "Complete the N-th OUT URB of the job (1 = first) one byte short", "N"},
        {"unplug-after", 0, 0, G_OPTION_ARG_INT64, &unplug_after,
         "Once BYTES bytes of the job have arrived, unplug: every later request fails with "
         "ENODEV",
         "BYTES"},
        {"refuse-claim", 0, 0, G_OPTION_ARG_STRING, &refuse,
         "Refuse the N-th claim of interface 0 and all later ones (default N=1) with EBUSY or "
         "EPERM",
         "ERRNO[:N]"},
        {"no-printer", 0, 0, G_OPTION_ARG_NONE, &no_printer,
         "Attach no printer (the USB bus folder still exists)", NULL},
        {"printer-bus", 0, 0, G_OPTION_ARG_INT, &printer_bus,
         "Bus number of the printers (default 1)", "N"},
        {"printers", 0, 0, G_OPTION_ARG_INT, &n_printers,
         "Attach N printers (1 to 32, default 1), all on the printer bus, at the addresses after "
         "any --extra devices there. Printer K is the K-th (from 0) in libusb's walk of the "
         "busses and their nodes, which follows the directory order, so not always the "
         "address order; the trace's PRINTER lines name each one's bus/address.",
         "N"},
        {"serial", 0, 0, G_OPTION_ARG_STRING, &serials,
         "Serial numbers of printers 0, 1, ..., comma separated, each 1 to 126 characters, or "
         "'none' for a printer without one (iSerialNumber 0); printers not listed get VP0001, "
         "VP0002, ... by their number (printer 0 VP0001)",
         "TEXT[,TEXT...]"},
        {"extra", 'e', 0, G_OPTION_ARG_STRING_ARRAY, &extras,
         "Also attach a device that is not the printer, in hex, on bus BUS (default 1); "
         "repeatable. It answers every request but enumeration with EPERM.",
         "VID:PID[@BUS]"},
        {"received", 'r', 0, G_OPTION_ARG_FILENAME, &received,
         "Write the job bytes received on 0x01 to FILE (any unexpected OUT bytes too); those of "
         "printer K > 0 go to FILE.K",
         "FILE"},
        {"announcement", 0, 0, G_OPTION_ARG_FILENAME, &announcement,
         "Write the last announcement received on 0x01 to FILE; printer K > 0's to FILE.K", "FILE"},
        {"trace", 't', 0, G_OPTION_ARG_FILENAME, &trace_path,
         "Log opens, closes, claims, releases, URBs and discards to FILE ('-' = stderr)", "FILE"},
        {"faketime", 0, 0, G_OPTION_ARG_STRING, &faketime,
         "Run COMMAND with its clocks sped up by libfaketime, e.g. x20", "xRATE"},
        {"also", 0, 0, G_OPTION_ARG_STRING_ARRAY, &also,
         "Also run CMDLINE (split as a shell would, without expansions) against the same "
         "printer in the same environment (--faketime too), right after COMMAND and alongside it, "
         "with standard input from /dev/null; "
         "repeatable. The exit code stays COMMAND's, and all are waited for.",
         "CMDLINE"},
        {NULL, 0, 0, 0, NULL, NULL, NULL}};

    // The usage line shows COMMAND as the positional argument; everything from it on is left in
    // argv.
    g_autoptr(GOptionContext) ctx = g_option_context_new("[--] COMMAND [ARGS...]");
    g_option_context_set_summary(ctx, "Emulated USB printer for trying and testing usbprint.");
    g_option_context_set_description(ctx, description);
    g_option_context_add_main_entries(ctx, entries, NULL);
    /* Options after COMMAND belong to COMMAND. */
    g_option_context_set_strict_posix(ctx, TRUE);
    g_autoptr(GError) error = NULL;
    if (!g_option_context_parse(ctx, &argc, &argv, &error)) {
        g_printerr("virtual-printer: %s\n", error->message);
        return 2;
    }
    // A leading "--" before COMMAND is skipped if it is left in argv.
    int first = 1;
    if (first < argc && strcmp(argv[first], "--") == 0)
        first++;
    if (first >= argc) {
        g_printerr("virtual-printer: no COMMAND given (see --help)\n");
        return 2;
    }
    // commands[0] is COMMAND and then one entry per --also, in the order given. Each is a
    // NULL-terminated argument vector that the array frees.
    g_autoptr(GPtrArray) commands = g_ptr_array_new_with_free_func((GDestroyNotify)g_strfreev);
    g_ptr_array_add(commands, g_strdupv(argv + first));
    for (gchar **a = also; a && *a; a++) {
        gchar **cmd = NULL;
        // Splits as a shell would but without expansions. A parse error stops everything before
        // anything is started.
        if (!g_shell_parse_argv(*a, NULL, &cmd, &error)) {
            g_printerr("virtual-printer: bad --also '%s': %s\n", *a, error->message);
            return 2;
        }
        g_ptr_array_add(commands, cmd);
    }

    // opt.answer takes ownership of the string, so the g_autofree variable no longer frees it.
    opt.answer = answer ? g_steal_pointer(&answer) : g_strdup("ok");
    g_autofree gchar *bad_state = NULL;
    // An empty --states string and a bad count are told apart by whether bad_state was set.
    if (!parse_states(states ? states : "PrintFinished", &bad_state)) {
        if (bad_state)
            g_printerr("virtual-printer: bad --states entry '%s': the count after '*' must be "
                       "a whole number from 1 to %u\n",
                       bad_state, G_MAXUINT);
        else
            g_printerr("virtual-printer: --states needs at least one entry\n");
        return 2;
    }
    // Negative values for these options are clamped to 0, which turns the feature off.
    opt.short_write = (guint)MAX(short_write, 0);
    opt.answer_delay_ms = (guint)MAX(answer_delay, 0);
    opt.urb_delay_ms = (guint)MAX(urb_delay, 0);
    opt.vanish_ms = (guint)MAX(vanish, 0);
    // unplug_after keeps -1 as "off"; 0 is a real threshold.
    opt.unplug_after = unplug_after;
    if ((hang && !parse_hang(hang)) ||
        (refuse && !parse_errno_from(refuse, &opt.refuse_errno, &opt.refuse_from)) ||
        (urb_error && !parse_errno_from(urb_error, &opt.urb_errno, &opt.urb_error_from)) ||
        (overcount && !parse_overcount(overcount)) || printer_bus < 1 || printer_bus > 127 ||
        n_printers < 1 || n_printers > MAX_PRINTERS) {
        g_printerr("virtual-printer: bad --hang, --refuse-claim, --urb-error, --overcount, "
                   "--printer-bus or --printers\n");
        return 2;
    }
    // With --no-printer there are no printers, so any --serial entry exceeds the count and is
    // rejected below.
    guint count = no_printer ? 0 : (guint)n_printers;
    // Without --serial the list is empty, and every printer later gets a VPnnnn serial.
    g_auto(GStrv) serial_list = serials ? g_strsplit(serials, ",", -1) : g_new0(gchar *, 1);
    if (g_strv_length(serial_list) > count) {
        g_printerr("virtual-printer: --serial names %u serial numbers for %u printers\n",
                   g_strv_length(serial_list), count);
        return 2;
    }
    // Every entry, "none" included, must be 1 to 126 UTF-16 units, the most a string descriptor
    // can carry in control's buffer. An empty entry, as in "A,,B", is 0 units and is rejected.
    for (gchar **sn = serial_list; *sn; sn++) {
        glong units = 0;
        g_free(g_utf8_to_utf16(*sn, -1, NULL, &units, NULL));
        if (units < 1 || units > 126) {
            g_printerr("virtual-printer: bad --serial entry '%s': want 1 to 126 characters, or "
                       "none\n",
                       *sn);
            return 2;
        }
    }
    // Devices are freed by the array on every return, including the usage errors below, even when
    // only partly filled.
    g_autoptr(GPtrArray) devices = g_ptr_array_new_with_free_func(free_device);
    // --extra devices go first, so on a shared bus they take the lower addresses.
    for (gchar **e = extras; e && *e; e++) {
        Device *dev = g_new0(Device, 1);
        g_ptr_array_add(devices, dev);
        if (!parse_extra(*e, dev)) {
            g_printerr("virtual-printer: bad --extra %s (want VID:PID[@BUS] in hex)\n", *e);
            return 2;
        }
    }
    for (guint i = 0; i < count; i++) {
        Device *dev = g_new0(Device, 1);
        dev->printer = g_new0(Printer, 1);
        dev->printer->reply = g_byte_array_new();
        dev->vid = PRINTER_VID;
        dev->pid = PRINTER_PID;
        dev->bus = (guint)printer_bus;
        g_ptr_array_add(devices, dev);
    }
    /* Addresses per bus in the order given; address 1 is the root hub on a real machine. */
    for (guint i = 0; i < devices->len; i++) {
        Device *dev = devices->pdata[i];
        // Example: one --extra on bus 1 then two printers on bus 1 get addresses 2, 3 and 4; a
        // device alone on bus 2 gets 2.
        dev->addr = 2;
        for (guint j = 0; j < i; j++)
            if (((Device *)devices->pdata[j])->bus == dev->bus)
                dev->addr++;
    }

    // Both mutexes are static, but are initialised before any thread or timer could use them.
    g_mutex_init(&lock);
    g_mutex_init(&trace_lock);
    start_us = g_get_monotonic_time();
    // The trace is opened before the testbed, so that its START line gives the zero that every
    // later line is measured from.
    trace_out = open_capture(trace_path);
    if (trace_path && !trace_out)
        return 2;

    /* The trace's zero on the monotonic clock, for lining it up with other tools' times. */
    trace(&no_device, NULL, "START monotonic=%.3f", start_us / 1000.0);

    /* Removes its folder on any return. */
    g_autoptr(UMockdevTestbed) tb = umockdev_testbed_new(); /* sets $UMOCKDEV_DIR */
    // The global copy is only for on_ioctl's vanish and come_back; tb keeps ownership.
    testbed = tb;
    /* The bus folder exists even without devices, so libusb never falls back to real ones. */
    g_autofree gchar *root = umockdev_testbed_get_root_dir(tb);
    g_autofree gchar *usbfs = g_build_filename(root, "dev", "bus", "usb", NULL);
    g_mkdir_with_parents(usbfs, 0755);
    // Every node must exist before number_printers walks the directories. A failure here returns,
    // and the testbed folder is removed with tb.
    for (guint i = 0; i < devices->len; i++) {
        Device *dev = devices->pdata[i];
        if (!add_device(tb, dev, &error)) {
            g_printerr("virtual-printer: cannot add %s: %s\n", dev->name, error->message);
            return 2;
        }
    }
    number_printers(devices, usbfs);
    for (guint i = 0; i < devices->len; i++) {
        Device *dev = devices->pdata[i];
        Printer *p = dev->printer;
        if (!p)
            continue;
        // The serial is chosen by the printer's place in libusb's walk, not by its address.
        // Example: number 0 with no entry gets "VP0001"; "none" gives no serial.
        const gchar *sn = p->index < g_strv_length(serial_list) ? serial_list[p->index] : NULL;
        p->serial = !sn                       ? g_strdup_printf("VP%04u", p->index + 1)
                    : strcmp(sn, "none") == 0 ? NULL
                                              : g_strdup(sn);
        // Printer 0 uses the given capture paths and printer K > 0 adds ".K": with --received job,
        // printer 1 writes job.1.
        gchar *rx = received && p->index ? g_strdup_printf("%s.%u", received, p->index) : NULL;
        gchar *an =
            announcement && p->index ? g_strdup_printf("%s.%u", announcement, p->index) : NULL;
        p->received = open_capture(rx ? rx : received);
        p->announcement = open_capture(an ? an : announcement);
        g_free(rx);
        g_free(an);
        // Rewrites each printer's descriptors with its serial index now set. Any failure to write
        // them or to open a capture file ends the run with 2.
        if (!redescribe(dev, root) || (received && !p->received) ||
            (announcement && !p->announcement))
            return 2;
    }
    /* Which device each printer number is, for a test to check what libusb listed. */
    for (guint k = 0; k < count; k++)
        for (guint i = 0; i < devices->len; i++) {
            const Device *dev = devices->pdata[i];
            if (dev->printer && dev->printer->index == k)
                trace(&no_device, NULL, "PRINTER %u %s serial=%s", k, dev->name,
                      dev->printer->serial ? dev->printer->serial : "none");
        }

    // The children get the current environment with the changes below; our own environment is left
    // as it is.
    g_auto(GStrv) envp = g_get_environ();
    // The umockdev preload comes first, then libfaketime, then any existing LD_PRELOAD, so every
    // command is redirected to the testbed.
    GString *preload = g_string_new("libumockdev-preload.so.0");
    if (faketime) {
        // libfaketime is looked for at these two paths only; without it, --faketime is an error
        // instead of running at normal speed.
        const gchar *const libs[] = {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                                     "/usr/lib/faketime/libfaketime.so.1", NULL};
        const gchar *lib = find_preload(libs);
        if (!lib) {
            g_printerr("virtual-printer: libfaketime not found (install faketime)\n");
            return 2;
        }
        g_string_append_printf(preload, " %s", lib);
        // FAKETIME gets a zero offset and the given rate, so "x20" becomes "+0 x20" and time
        // starts at now but runs twenty times faster.
        gchar *ft = g_strdup_printf("+0 %s", faketime);
        envp = g_environ_setenv(envp, "FAKETIME", ft, TRUE);
        g_free(ft);
    }
    const gchar *old_preload = g_environ_getenv(envp, "LD_PRELOAD");
    if (old_preload && *old_preload)
        g_string_append_printf(preload, " %s", old_preload);
    envp = g_environ_setenv(envp, "LD_PRELOAD", preload->str, TRUE);
    g_string_free(preload, TRUE);
    /* libusb would look there before /dev/bus/usb. */
    envp = g_environ_unsetenv(envp, "USB_DEVFS_PATH");
    /* A sanitized COMMAND refuses to start when a preload comes before its runtime. */
    const gchar *asan = g_environ_getenv(envp, "ASAN_OPTIONS");
    // Appended unless the variable already mentions the option. Example: "detect_leaks=0" becomes
    // "detect_leaks=0:verify_asan_link_order=0", and an unset variable becomes
    // "verify_asan_link_order=0".
    if (!asan || !strstr(asan, "verify_asan_link_order")) {
        gchar *opts = g_strdup_printf("%s%sverify_asan_link_order=0", asan ? asan : "",
                                      asan && *asan ? ":" : "");
        envp = g_environ_setenv(envp, "ASAN_OPTIONS", opts, TRUE);
        g_free(opts);
    }

    /* Any socket we have now is not a client's connection. */
    seen_sockets = g_hash_table_new(NULL, NULL);
    // Marks the sockets that exist before any command starts, so see_sockets never takes one of
    // them for a client's connection.
    ino_t none;
    see_sockets(&none);
    loop = g_main_loop_new(NULL, FALSE);
    // The slots are filled in command order; the child watches hold pointers into this array, so
    // it is allocated once and not resized.
    children = g_new0(Child, commands->len);
    gboolean spawned = TRUE;
    // Commands are started in order, COMMAND first, each with DO_NOT_REAP_CHILD so that its child
    // watch can collect the status.
    for (guint i = 0; i < commands->len; i++) {
        gchar **cmd = commands->pdata[i];
        /* Only COMMAND reads standard input; two readers would split it. */
        spawned = g_spawn_async(NULL, cmd, envp,
                                G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                    (i == 0 ? G_SPAWN_CHILD_INHERITS_STDIN : 0),
                                NULL, NULL, &children[i].pid, &error);
        if (!spawned) {
            g_printerr("virtual-printer: cannot run %s: %s\n", cmd[0], error->message);
            // If COMMAND itself cannot start, nothing else has started, so the run ends with 127
            // at once.
            if (i == 0)
                return 127;
            // A failed --also ends the commands already started and stops starting more; the loop
            // still waits for them, and the result is 127.
            forward_signal(GINT_TO_POINTER(SIGTERM));
            break;
        }
        n_children++;
        n_running++;
        // Counted and watched only after a successful start, so n_running matches the watches that
        // will call on_child_exit.
        g_child_watch_add(children[i].pid, on_child_exit, &children[i]);
        gchar *line = g_strjoinv(" ", cmd);
        trace(&no_device, NULL, "RUN pid=%d %s", children[i].pid, line);
        g_free(line);
    }
    // Forwarding covers a test harness's timeout (SIGTERM), Ctrl+C (SIGINT) and a closed terminal
    // (SIGHUP).
    const int sigs[] = {SIGTERM, SIGINT, SIGHUP};
    guint sig_sources[G_N_ELEMENTS(sigs)];
    for (gsize i = 0; i < G_N_ELEMENTS(sigs); i++)
        sig_sources[i] = g_unix_signal_add(sigs[i], forward_signal, GINT_TO_POINTER(sigs[i]));
    // Polls the clients every 2 ms on the main thread, which is how closes are found, under the
    // same lock as the ioctl handler.
    guint close_watch = g_timeout_add(2, watch_closes, NULL);
    // Returns once the last command has ended; the timers and the vanish's come_back also run on
    // this loop.
    g_main_loop_run(loop);
    for (gsize i = 0; i < G_N_ELEMENTS(sig_sources); i++)
        g_source_remove(sig_sources[i]);
    g_source_remove(close_watch);
    /* The commands' last closes reach the worker thread a little after their exit. */
    for (int i = 0; i < 250 && handles; i++) {
        // Waits up to 250 rounds of 2 ms, half a second, for the remaining handles to be seen
        // closed, stopping as soon as none are left.
        g_usleep(2000);
        watch_closes(NULL);
    }

    // A failed --also gives 127 even when COMMAND ran; otherwise COMMAND's status decides,
    // whatever the --also commands returned.
    int rc = spawned ? exit_code(children[0].status) : 127;
    trace(&no_device, NULL, "EXIT %d", rc);

    // The testbed goes first, which also removes its folder; handles still open after the wait are
    // then dropped under lock.
    g_clear_object(&tb);
    g_mutex_lock(&lock);
    g_list_free_full(handles, drop_handle);
    handles = NULL;
    g_mutex_unlock(&lock);
    g_hash_table_unref(seen_sockets);
    if (trace_out && trace_out != stderr)
        fclose(trace_out);
    free_states();
    g_free(opt.answer);
    g_main_loop_unref(loop);
    g_free(children);
    return rc;
}
