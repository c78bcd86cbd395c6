// What an engineering service does to take libmerrow as its Wi-Fi plug-in:
// load it, register its two entries, send it diagnostic frames and the AT
// command. Build against the installed headers (package merrow-dev):
//   cc $(pkg-config --cflags merrow) service_example.c -ldl
// It is a real test of the radio: the library runs rfkill and
// "ifconfig wlan0 up", starts wpa_supplicant, scans and takes wlan0 down
// again. So run it on a board (package merrow installed), as root, never on
// a build machine. Exit status 0 when every answer passed.
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <merrow/host/morve.h>
#include <merrow/module/wifi_vrek.h>

// One frame with command byte `op`; returns the response's result byte (0
// pass, 1 fail), or -1 when there is no response frame.
static int send_frame(const struct eng_callback *entry, unsigned seq, unsigned char op) {
    // Delimiter, seq_num, len (9: the header and the command byte), type,
    // subtype, command byte, delimiter.
    char req[WIFI_DIAG_REQ_MIN] = {
        0x7e, (char)seq, 0, 0, 0, 9, 0, (char)entry->type, (char)entry->subtype, (char)op, 0x7e};
    static char rsp[WIFI_DIAG_RSP_MAX];
    const int n = entry->eng_diag_func(req, (int)sizeof req, rsp, (int)sizeof rsp);
    fflush(stdout);
    if (n < WIFI_DIAG_RSP_MIN) {
        return -1;
    }
    printf("\nservice: frame %u answered %d bytes, result %d\n", op, n, rsp[8]);
    return rsp[8];
}

int main(void) {
    void *lib = dlopen("/usr/lib/quillon/libmerrow.so", RTLD_NOW);
    if (lib == NULL) {
        fprintf(stderr, "service: %s\n", dlerror());
        return 255;
    }
    void (*reg)(struct eng_callback *, int *);
    *(void **)&reg = dlsym(lib, "register_this_module_ext");
    if (reg == NULL) {
        fprintf(stderr, "service: no register_this_module_ext\n");
        return 255;
    }
    struct eng_callback entries[2];
    memset(entries, 0, sizeof entries);
    int num = 0;
    reg(entries, &num);
    fflush(stdout);
    printf("\nservice: %d entries, frames 0x%02x/0x%02x, \"%s\" 0x%02x/0x%02x\n", num,
           entries[0].type, entries[0].subtype, entries[1].at_cmd, entries[1].type,
           entries[1].subtype);
    if (num != 2 || entries[0].eng_diag_func == NULL || entries[1].eng_linuxcmd_func == NULL) {
        return 255;
    }

    int failed = 0;
    const unsigned char ops[] = {WIFI_OPEN, WIFI_SCAN_AP, WIFI_SHOW_AP_BSSID_RSSI,
                                 WIFI_AP_TYPE_CHECK, WIFI_CLOSE};
    for (unsigned i = 0; i < sizeof ops; ++i) {
        failed |= send_frame(&entries[0], i + 1, ops[i]) != 0;
    }

    static char at_req[] = "AT+WIFITEST";
    static char text[WIFI_AT_RSP_MIN];
    const int len = entries[1].eng_linuxcmd_func(at_req, text);
    fflush(stdout);
    printf("\nservice: %s returned %d\n%s", at_req, len, len > 0 ? text : "");
    failed |= len <= 0;
    return failed;
}
