// The console's entry: one test operation per wifi_ops code, with the open and
// scan failures reported once more; every other result is dropped.
#include "host/report.h"
#include "module/wifi_vrek.h"

void test_wifi_cli(int test_case) {
    switch (test_case) {
    case WIFI_OPEN:
        if (wifi_open() < 0) {
            wifi_report("testWIFI:wifiOpen failed.\n");
        }
        break;
    case WIFI_SCAN_AP:
        if (wifi_scanAP() < 0) {
            wifi_report("testWIFI:wifi_ScanAP fail\n");
        }
        break;
    case WIFI_SHOW_AP_BSSID_ONLY:
    case WIFI_SHOW_AP_BSSID_RSSI:
    case WIFI_SHOW_AP_BSSID_RSSI_FREQ:
    case WIFI_SHOW_AP_SSID_BSSID_FREQ:
    case WIFI_SHOW_AP_ALL_INFO:
        // No buffer: the console wants the listing only.
        wifi_show_result(static_cast<unsigned int>(test_case), nullptr);
        break;
    case WIFI_CLOSE:
        wifi_close();
        break;
    case WIFI_AP_TYPE_CHECK:
        wifi_ap_type_check();
        break;
    default:
        break;
    }
}
