// The Wi-Fi test module: the test operations and the access-point table they
// leave behind.
//
// Conventions for callers:
// - Results are int: 0 success, negative failure (the supplicant interface's
//   codes are passed on: -1 in general, -2 no reply in time, -3 no event).
// - Every operation runs on the caller's thread and returns when done:
//   wifi_open pauses at least 2 s, a scan waits up to 10 s per event message.
// - The table (sAPs, wifinum, wifi5G_flag) is process-wide and unlocked;
//   read it only between operations.
//
// What the host must provide:
// - One thread at a time into the library. Its state (the radio flag, the
//   two daemon connections, the table) has no lock: two threads in at once
//   can each start a daemon, leak each other's connections and socket files,
//   and take each other's events.
// - SIGPIPE ignored or handled when standard output may be a pipe that
//   nobody reads: every message is also written there, and the write into a
//   pipe without a reader would end the host.
// - A PATH it trusts: "rfkill" and "ifconfig" run through system() and are
//   found by the host's PATH, so a directory another user can write, first
//   in the PATH of a root host, runs that user's ifconfig as root.
// - What to expect of signals: the library's pauses last their full length
//   through handled signals, but the scan's wait for its results event ends
//   at the first signal the host handles (the scan then fails with -1).
// - While a command runs, SIGCHLD is at its default for the whole process
//   when the host ignores it or sets SA_NOCLDWAIT (so that the command gets
//   its exit status), and put back after. A host whose other threads fork
//   meanwhile must expect that: an ignoring host's children that end then
//   stay zombies until reaped, and no SA_NOCLDWAIT reaping or handler call
//   comes for them. Cancellation of the calling thread waits until the
//   command is over and the host's disposition is back.
#pragma once

#include <stdint.h>

// Relative, so the installed copy works from the default search path too.
#include "../host/api.h"

MERROW_BEGIN_DECLS

typedef enum wifi_ops {
    WIFI_OPEN = 1,
    WIFI_SCAN_AP = 2,
    WIFI_SHOW_AP_BSSID_ONLY = 3,
    WIFI_CLOSE = 4,
    WIFI_SHOW_AP_BSSID_RSSI = 5,
    WIFI_SHOW_AP_BSSID_RSSI_FREQ = 6,
    WIFI_SHOW_AP_SSID_BSSID_FREQ = 7,
    WIFI_SHOW_AP_ALL_INFO = 8,
    WIFI_AP_TYPE_CHECK = 9,
} wifi_ops;

// One access point as the scan results give it.
typedef struct wifi_ap_t {
    unsigned char bssid[32]; // text, at most 31 characters, always terminated
    unsigned char name[32];  // SSID text; unterminated when it is 32 characters
    int32_t sig_level;       // dBm
    int32_t frequency;       // MHz
} wifi_ap_t;

enum { WIFI_MAX_APS = 20 };

// Radio bring-up and tear-down.
MERROW_API int wifi_open(void);
MERROW_API int wifi_close(void);

// Scan and the access-point table.
MERROW_API int wifi_scanAP(void);
MERROW_API int wifi_get_result(void);
MERROW_API int wifi_parse_result(void);

MERROW_API extern wifi_ap_t sAPs[WIFI_MAX_APS];
MERROW_API extern int wifinum;
MERROW_API extern int wifi5G_flag;
MERROW_API extern const char *get_cap_ch;
MERROW_API extern const char *scan;
MERROW_API extern const char *scan_result;
MERROW_API extern const char *results_event;

// Listings, encodings and the band check. wifi_show_result prints the listing
// of a show type and, given a buffer, encodes the first min(wifinum, 20)
// entries into it: 6, 10 or 14 bytes per entry for types 3, 5 and 6 (280
// bytes cover 20 entries of any of them), text for type 8 (at least 1761
// bytes, holding an empty text on entry). -1 for an empty table.
MERROW_API void multiple_show_result(unsigned int type, unsigned int num);
MERROW_API int wifi_show_result(unsigned int type, char *rspdata);
MERROW_API int wifi_ap_type_check(void);

// The console's entry: runs one operation by its wifi_ops code.
MERROW_API void test_wifi_cli(int test_case);

// The engineering service's entries (records in host/morve.h).
// register_this_module_ext fills reg[0] (diagnostic frames, type 0x38,
// subtype 0x10) and reg[1] ("AT+WIFITEST", type 0x39, subtype 0x10), sets
// *num to 2 and writes no other field.
// testWIFI runs the operation of one frame and writes the response frame,
// 10 + n bytes (n data bytes, at most 2048), returning its length. It returns
// -1 and runs nothing when buf or rsp is null, the request is shorter than
// WIFI_DIAG_REQ_MIN bytes (len says how many may be read) or rsplen is below
// WIFI_DIAG_RSP_MIN. Data that would not fit rsplen is not sent: the response
// then carries result 1 and no data. WIFI_DIAG_RSP_MAX always suffices.
// testHalvicWifi runs open, scan, the type-8 text into rsp, band check and
// close; rsp must hold WIFI_AT_RSP_MIN bytes (the text of 20 access points and
// its terminator), or be null: the run then goes on without the text and the
// show step counts as 0. It returns the text length, or -1 when a step failed.
enum {
    WIFI_DIAG_REQ_MIN = 11,
    WIFI_DIAG_RSP_MIN = 10,
    WIFI_DIAG_RSP_MAX = 2058,
    WIFI_AT_RSP_MIN = 1761,
};
struct eng_callback;
MERROW_API void register_this_module_ext(struct eng_callback *reg, int *num);
MERROW_API int testWIFI(char *buf, int len, char *rsp, int rsplen);
MERROW_API int testHalvicWifi(char *req, char *rsp);

MERROW_END_DECLS

#ifdef __cplusplus
#include <cstddef>
static_assert(offsetof(wifi_ap_t, bssid) == 0);
static_assert(offsetof(wifi_ap_t, name) == 32);
static_assert(offsetof(wifi_ap_t, sig_level) == 64);
static_assert(offsetof(wifi_ap_t, frequency) == 68);
static_assert(sizeof(wifi_ap_t) == 72);
#endif
