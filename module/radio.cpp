// Radio bring-up and tear-down: unblock the radio, raise wlan0, get the
// daemon running and connected; and the reverse of the interface part.
#include <stdlib.h>
#include <unistd.h>

#include "host/report.h"
#include "module/wifi_vrek.h"
#include "supplicant/wifi_interface.h"

namespace {

constexpr char rfkill_unblock[] = "rfkill unblock wifi";
constexpr char wlan0_up[] = "ifconfig wlan0 up";
constexpr char wlan0_down[] = "ifconfig wlan0 down";

constexpr int load_retries = 10;
constexpr useconds_t retry_pause_us = 500000;
// Reported when the down command cannot be run.
constexpr int down_failed_code = 524;

// Raises wlan0: one attempt, then up to ten retries, each followed by a pause
// (the successful one too). Any result but 0 is a failed attempt.
int load_driver() {
    int ret = system(wlan0_up);
    for (int retry = 0; ret != 0 && retry < load_retries; ++retry) {
        ret = system(wlan0_up);
        usleep(retry_pause_us);
    }
    if (ret != 0) {
        wifi_report("wifi_eut: load drv(%s) failed, ret = %d\n", wlan0_up, ret);
        return -1;
    }
    wifi_report("wifi_eut: load drv(%s) success, ret = %d", wlan0_up, ret);
    return 0;
}

} // namespace

int wifi_open(void) {
    if (wifi_is_started()) {
        wifi_report("wifi_open already started\n");
        return 0;
    }

    // Boards without rfkill support still come up; the result tells nothing.
    [[maybe_unused]] const int unblocked = system(rfkill_unblock);

    if (load_driver() != 0) {
        wifi_report("wifivrek: load driver failed\n");
        return -1;
    }
    sleep(1);

    if (wifi_start_supplicant() < 0) {
        wifi_report("wifi_start_supplicant failed\n");
    }
    sleep(1);

    // A failed connect shows up in the first command.
    [[maybe_unused]] const int connected = wifi_connect_to_supplicant();
    set_wifi_started(true);
    return 0;
}

int wifi_close(void) {
    if (!wifi_is_started()) {
        wifi_report("wifi already closed\n");
        return 0;
    }

    wifi_report("remove driver now\n");
    // Only a command that cannot be run fails; a non-zero exit still counts as down.
    if (system(wlan0_down) < 0) {
        wifi_report("%s: %s %d\n", __func__, wlan0_down, down_failed_code);
        return -1;
    }

    wifi_report("free connection\n");
    wifi_close_supplicant_connection();
    set_wifi_started(false);
    return 0;
}
