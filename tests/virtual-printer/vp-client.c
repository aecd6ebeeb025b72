// SPDX-License-Identifier: GPL-3.0-or-later
/* A tiny libusb-0.1 program for checking the virtual printer itself, run as its COMMAND.
 *   vp-client list              INDEX BUS/DEVICE SERIAL per 0483:5710 printer, in libusb's
 *                               order; SERIAL is "-" without iSerialNumber
 *   vp-client poll INDEX N      announce an empty job, then N polls; prints runs of equal
 *                               replies and the parent's (the virtual printer's) RSS
 *   vp-client claim INDEX MS    claim interface 0, hold it MS ms; exit 1 if refused */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <usb.h>

#define TIMEOUT_MS 10000

static struct usb_device *printer_at(int index) {
    for (struct usb_bus *bus = usb_get_busses(); bus; bus = bus->next)
        for (struct usb_device *dev = bus->devices; dev; dev = dev->next)
            if (dev->descriptor.idVendor == 0x0483 && dev->descriptor.idProduct == 0x5710 &&
                index-- == 0)
                return dev;
    return NULL;
}

/* One transfer inside a claim of interface 0, as the program does it. */
static int transfer(usb_dev_handle *h, int ep, char *buf, int len) {
    if (usb_claim_interface(h, 0) < 0)
        return -1;
    int n = ep & 0x80 ? usb_bulk_read(h, ep, buf, len, TIMEOUT_MS)
                      : usb_bulk_write(h, ep, buf, len, TIMEOUT_MS);
    usb_release_interface(h, 0);
    return n;
}

static long parent_rss_kb(void) {
    char path[64], line[256];
    long kb = -1;
    snprintf(path, sizeof path, "/proc/%d/status", (int)getppid());
    FILE *f = fopen(path, "r");
    while (f && fgets(line, sizeof line, f))
        if (sscanf(line, "VmRSS: %ld", &kb) == 1)
            break;
    if (f)
        fclose(f);
    return kb;
}

static int list(void) {
    struct usb_device *dev;
    for (int i = 0; (dev = printer_at(i)); i++) {
        char serial[256] = "-";
        if (dev->descriptor.iSerialNumber) {
            usb_dev_handle *h = usb_open(dev);
            if (!h ||
                usb_get_string_simple(h, dev->descriptor.iSerialNumber, serial, sizeof serial) < 0)
                snprintf(serial, sizeof serial, "error:%s", usb_strerror());
            if (h)
                usb_close(h);
        }
        printf("%d %s/%s %s\n", i, dev->bus->dirname, dev->filename, serial);
    }
    return 0;
}

static int poll_printer(usb_dev_handle *h, long n) {
    char announce[] = "M28 temp.gcode S0", reply[31], run[31] = "";
    long run_from = 1;
    if (transfer(h, 0x01, announce, (int)strlen(announce)) < 0)
        return 1;
    int len = transfer(h, 0x81, reply, 10);
    printf("answer %.*s\n", len > 0 ? len : 0, reply);
    for (long i = 1; i <= n; i++) {
        char query[] = "M700";
        if (transfer(h, 0x01, query, 4) != 4)
            return 1;
        len = transfer(h, 0x81, reply, 30);
        if (len < 0)
            return 1;
        reply[len] = '\0';
        if (i > 1 && strcmp(reply, run) != 0) {
            printf("replies %ld-%ld %s\n", run_from, i - 1, run);
            run_from = i;
        }
        strcpy(run, reply);
        if (i % 1000 == 0 || i == n)
            printf("rss %ld %ld\n", i, parent_rss_kb());
    }
    if (n > 0)
        printf("replies %ld-%ld %s\n", run_from, n, run);
    return 0;
}

static int claim_printer(usb_dev_handle *h, int ms) {
    if (usb_claim_interface(h, 0) < 0) {
        printf("claim refused: %s\n", usb_strerror());
        return 1;
    }
    printf("claimed\n");
    usleep((useconds_t)ms * 1000);
    usb_release_interface(h, 0);
    return 0;
}

int main(int argc, char **argv) {
    setvbuf(stdout, NULL, _IOLBF, 0);
    usb_init();
    usb_find_busses();
    usb_find_devices();
    if (argc == 2 && strcmp(argv[1], "list") == 0)
        return list();
    if (argc != 4 || (strcmp(argv[1], "poll") != 0 && strcmp(argv[1], "claim") != 0)) {
        fprintf(stderr, "usage: vp-client list | poll INDEX N | claim INDEX MS\n");
        return 2;
    }
    struct usb_device *dev = printer_at(atoi(argv[2]));
    usb_dev_handle *h = dev ? usb_open(dev) : NULL;
    if (!h) {
        fprintf(stderr, "vp-client: no printer %s\n", argv[2]);
        return 3;
    }
    int rc = argv[1][0] == 'p' ? poll_printer(h, atol(argv[3])) : claim_printer(h, atoi(argv[3]));
    usb_close(h);
    return rc;
}
