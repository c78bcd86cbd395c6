// The engineering service's entries: registration, the diagnostic frame
// handler (one operation per frame) and the AT command (a whole test run).
#include <string.h>

#include <span>

#include "host/morve.h"
#include "host/report.h"
#include "module/diag_frame.h"
#include "module/wifi_vrek.h"

namespace {

constexpr uint8_t diag_type = 0x38;
constexpr uint8_t at_type = 0x39;
constexpr uint8_t served_subtype = 0x10;
constexpr char at_command[] = "AT+WIFITEST";
constexpr int entries_filled = 2;

static_assert(sizeof at_command <= sizeof(eng_callback{}.at_cmd));
static_assert(WIFI_DIAG_REQ_MIN == diag_frame::request_min);
static_assert(WIFI_DIAG_RSP_MIN == diag_frame::response_min);
static_assert(WIFI_DIAG_RSP_MAX == diag_frame::response_max);
// The type-8 text: at most 88 characters per entry, 20 entries, a terminator.
static_assert(WIFI_AT_RSP_MIN == 88 * WIFI_MAX_APS + 1);

int run_operation(unsigned char command, char *rspdata) {
    switch (command) {
    case WIFI_OPEN:
        return wifi_open();
    case WIFI_SCAN_AP:
        return wifi_scanAP();
    case WIFI_SHOW_AP_BSSID_ONLY:
    case WIFI_SHOW_AP_BSSID_RSSI:
    case WIFI_SHOW_AP_BSSID_RSSI_FREQ:
    case WIFI_SHOW_AP_ALL_INFO:
        return wifi_show_result(command, rspdata);
    case WIFI_CLOSE:
        return wifi_close();
    case WIFI_AP_TYPE_CHECK:
        return wifi_ap_type_check();
    default:
        return 0;
    }
}

} // namespace

void register_this_module_ext(struct eng_callback *reg, int *num) {
    wifi_report("%s: wifi lib for vrek.", __func__);
    if (reg == nullptr || num == nullptr) {
        wifi_report("%s NULL pointer\n", __func__);
        return;
    }

    reg[0].type = diag_type;
    reg[0].subtype = served_subtype;
    reg[0].eng_diag_func = testWIFI;

    reg[1].type = at_type;
    reg[1].subtype = served_subtype;
    memcpy(reg[1].at_cmd, at_command, sizeof at_command);
    reg[1].eng_linuxcmd_func = testHalvicWifi;

    *num = entries_filled;
    wifi_report("register_this_module_ext: %d - %d", *num, entries_filled);
}

int testWIFI(char *buf, int len, char *rsp, int rsplen) {
    char rspdata[diag_frame::data_max];
    memset(rspdata, 0, sizeof rspdata);

    if (buf == nullptr || rsp == nullptr) {
        wifi_report("%s NULL pointer\n", __func__);
        return -1;
    }
    // Both refusals come before any operation runs: no frame could carry its result.
    diag_frame::request req;
    if (!diag_frame::read_request(buf, len, &req)) {
        wifi_report("%s request too short: %d bytes\n", __func__, len);
        return -1;
    }
    if (rsplen < static_cast<int>(diag_frame::response_min)) {
        wifi_report("%s rsp buff too small: %d bytes\n", __func__, rsplen);
        return -1;
    }

    const unsigned char *b = req.bytes;
    wifi_report("pc->morve:%d number--> [%x %x %x %x %x %x %x %x %x %x %x]", len, b[0], b[1], b[2],
                b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10]);
    wifi_report("testWIFI cmd = %d\n", req.command());

    const int ret = run_operation(req.command(), rspdata);
    wifi_report("msg_head_ptr, ret=%d", ret);

    const std::span<unsigned char> out(reinterpret_cast<unsigned char *>(rsp),
                                       static_cast<size_t>(rsplen));
    const std::span<const unsigned char> data(reinterpret_cast<const unsigned char *>(rspdata),
                                              sizeof rspdata);
    const diag_frame::response r = diag_frame::write_response(req, ret, data, out);
    if (r.how == diag_frame::outcome::data_dropped) {
        wifi_report("%s rsp buff too small for %d data bytes: %d bytes\n", __func__, ret, rsplen);
    }
    wifi_report("wifi read info: return len: %d", r.length);
    wifi_report("morve->pc:%x %x %x %x %x %x %x %x %x %x", out[0], out[1], out[2], out[3], out[4],
                out[5], out[6], out[7], out[8], out[9]);
    return r.length;
}

int testHalvicWifi(char *req, char *rsp) {
    (void)req;
    if (wifi_open() < 0) {
        wifi_report("wifiOpen fail\n");
        return -1;
    }

    int result;
    if (wifi_scanAP() < 0) {
        wifi_report("wifi_ScanAP fail\n");
        result = -1;
    } else {
        // The text's length is taken from the buffer: start it empty, or an
        // earlier answer (or garbage) left in it would count as this one's.
        // Without a buffer the show step reports it and the run goes on.
        if (rsp != nullptr) {
            rsp[0] = '\0';
        }
        result = wifi_show_result(WIFI_SHOW_AP_ALL_INFO, rsp);
        if (wifi_ap_type_check() < 0) {
            result = -1;
        }
    }

    if (wifi_close() < 0) {
        wifi_report("wifiClose fail\n");
        result = -1;
    }
    return result;
}
