// Result reporting and the band check, on the module's access-point table.
#include <stddef.h>

#include <algorithm>
#include <span>

#include "host/report.h"
#include "module/ap_encode.h"
#include "module/wifi_vrek.h"

namespace {

// Up to this many MHz an access point counts as 2.4 GHz, above it as 5 GHz.
constexpr int band_split_mhz = 4000;

// The first `count` entries of the table, never more than it has: sAPs and
// wifinum are exported, so wifinum may hold anything.
std::span<const wifi_ap_t> first_entries(long long count) {
    return std::span<const wifi_ap_t>(sAPs).first(
        static_cast<size_t>(std::clamp(count, 0LL, static_cast<long long>(WIFI_MAX_APS))));
}

} // namespace

void multiple_show_result(unsigned int type, unsigned int num) {
    wifi_report("show wifi ap info, type %d:\n", static_cast<int>(type));
    if (num == 0) {
        wifi_report("scan wifi ap result error wifi number!\n");
        return;
    }
    ap_encode::list(type, first_entries(num));
}

int wifi_show_result(unsigned int type, char *rspdata) {
    if (wifinum < 1) {
        return -1;
    }
    const std::span<const wifi_ap_t> aps = first_entries(wifinum);
    multiple_show_result(type, static_cast<unsigned int>(aps.size()));
    if (rspdata == nullptr) {
        wifi_report("rsp buff invalid!\n");
        return 0;
    }
    // The buffer holds at least WIFI_MAX_APS records of the type, or the text
    // of as many lines: the caller's side of the contract.
    if (const size_t size = ap_encode::record_size(type); size != 0) {
        return ap_encode::encode_records(
            type, aps, {reinterpret_cast<unsigned char *>(rspdata), size * WIFI_MAX_APS});
    }
    if (type == WIFI_SHOW_AP_ALL_INFO) {
        return ap_encode::encode_text(aps, {rspdata, ap_encode::text_capacity});
    }
    return 0;
}

int wifi_ap_type_check(void) {
    wifi_report("check wifi ap type:\nwifi5G_flag=%d\n", wifi5G_flag);
    int wifi2g_num = 0;
    int wifi5g_num = 0;
    for (const wifi_ap_t &ap : first_entries(wifinum)) {
        if (ap.frequency > band_split_mhz) {
            ++wifi5g_num;
        } else {
            ++wifi2g_num;
        }
    }
    int ret = 0;
    if (wifi5G_flag != 0 && wifi5g_num == 0) {
        wifi_report("wifi type 5G check failed\n");
        ret = -1;
    } else if (wifi2g_num == 0) {
        wifi_report("wifi type 2.4G check failed\n");
        ret = -1;
    }
    wifi_report("wifi5g_num=%d, wifi2g_num=%d\n", wifi5g_num, wifi2g_num);
    return ret;
}
