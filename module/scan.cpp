// Scan: the capability query, the scan and its results event, the fetch of the
// results, and the access-point table they leave behind.
#include <string.h>

#include <algorithm>
#include <span>

#include "host/report.h"
#include "module/ap_table.h"
#include "module/wifi_vrek.h"
#include "supplicant/wifi_interface.h"

const char *get_cap_ch = "GET_CAPABILITY channels";
const char *scan = "SCAN";
const char *scan_result = "SCAN_RESULTS";
const char *results_event = "CTRL-EVENT-SCAN-RESULTS";

wifi_ap_t sAPs[WIFI_MAX_APS];
int wifinum;
int wifi5G_flag;

namespace {

// The stored result lines, split in place by the parse. Rows from wifinum on
// keep whatever an earlier scan left.
ap_table::row wifiinfo[WIFI_MAX_APS];

constexpr size_t reply_size = 4096;
constexpr int results_timeout_ms = 10000;

// wifi_command keeps a reply below the capacity; never trust that blindly.
void terminate_reply(char (&buffer)[reply_size], size_t &len) {
    len = std::min(len, reply_size - 1);
    buffer[len] = '\0';
}

} // namespace

int wifi_scanAP(void) {
    char buffer[reply_size];
    size_t len;

    memset(buffer, 0, sizeof buffer);
    len = sizeof buffer;
    int ret = wifi_command(get_cap_ch, buffer, &len);
    if (ret < 0) {
        wifi_report("wifi_command - get_cap_ch failed ret= %d\n", ret);
    } else {
        terminate_reply(buffer, len);
        wifi_report("command get_cap_ch rsp = %s", buffer);
        if (strstr(buffer, "Mode[A]") != nullptr) {
            wifi5G_flag = 1;
        }
        wifi_report("wifi5G_flag=%d\n\n", wifi5G_flag);
    }

    memset(buffer, 0, sizeof buffer);
    len = sizeof buffer;
    ret = wifi_command(scan, buffer, &len);
    // FAIL-BUSY: a scan is running already, its results event will do.
    if (ret < 0 && strncmp(buffer, "FAIL-BUSY", 9) != 0) {
        // A refusal can fill the whole buffer.
        terminate_reply(buffer, len);
        wifi_report("wifi_command - scan failed: %s", buffer);
        return ret;
    }

    ret = wifi_ctrl_recv_event(buffer, sizeof buffer, &len, results_event, results_timeout_ms);
    if (ret < 0) {
        wifi_report("wifi_ctrl_recv_event fail, ret=%d\n", ret);
        return ret;
    }
    return wifi_get_result();
}

int wifi_get_result(void) {
    char buffer[reply_size];
    size_t len;

    wifinum = 0;
    memset(buffer, 0, sizeof buffer);
    len = sizeof buffer;
    const int ret = wifi_command(scan_result, buffer, &len);
    if (ret < 0) {
        wifi_report("wifi_command  - scan_result failed, ret= %d\n", ret);
    } else {
        terminate_reply(buffer, len);
        wifi_report("command scan_result =\n %slen=%d\n", buffer, static_cast<int>(len));
        wifinum = ap_table::store_result_lines(buffer, wifiinfo);
    }
    wifi_parse_result();
    return ret;
}

int wifi_parse_result(void) {
    wifi_report("wifinum = %d \n", wifinum);
    const auto count = static_cast<size_t>(std::clamp(wifinum, 0, int{WIFI_MAX_APS}));
    ap_table::parse_rows(std::span(wifiinfo).first(count), sAPs);
    return 0;
}
