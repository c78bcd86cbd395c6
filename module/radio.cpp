// Radio bring-up and tear-down: unblock the radio, raise wlan0, get the
// daemon running and connected; and the reverse of the interface part.
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include "host/report.h"
#include "module/wifi_vrek.h"
#include "supplicant/wifi_interface.h"

namespace {

constexpr char rfkill_unblock[] = "rfkill unblock wifi";
constexpr char wlan0_up[] = "ifconfig wlan0 up";
constexpr char wlan0_down[] = "ifconfig wlan0 down";

constexpr int load_retries = 10;
constexpr os_time_t retry_pause_us = 500000;
// Reported when the down command cannot be run.
constexpr int down_failed_code = 524;

// system() of a tool, seen with SIGCHLD at its default: a host that ignores
// it (or sets SA_NOCLDWAIT) would have the kernel reap the shell, and system()
// would answer -1 though the tool ran. The host's disposition comes back after,
// so cancellation waits until then: system() is a cancellation point, and a
// thread cancelled in it would leave SIGCHLD at its default for good.
int run_tool(const char *command) {
    int cancel_state = PTHREAD_CANCEL_ENABLE;
    const bool held = pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state) == 0;
    struct sigaction host {};
    const bool reaped = sigaction(SIGCHLD, nullptr, &host) == 0 &&
                        (host.sa_handler == SIG_IGN || (host.sa_flags & SA_NOCLDWAIT) != 0);
    struct sigaction collect {};
    collect.sa_handler = SIG_DFL;
    sigemptyset(&collect.sa_mask);
    const bool changed = reaped && sigaction(SIGCHLD, &collect, nullptr) == 0;
    const int ret = system(command);
    if (changed) {
        sigaction(SIGCHLD, &host, nullptr);
    }
    if (held) {
        pthread_setcancelstate(cancel_state, nullptr);
    }
    return ret;
}

// Raises wlan0: one attempt, then up to ten retries, each followed by a pause
// (the successful one too). Any result but 0 is a failed attempt.
int load_driver() {
    int ret = run_tool(wlan0_up);
    for (int retry = 0; ret != 0 && retry < load_retries; ++retry) {
        ret = run_tool(wlan0_up);
        os_sleep(0, retry_pause_us);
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
    [[maybe_unused]] const int unblocked = run_tool(rfkill_unblock);

    if (load_driver() != 0) {
        wifi_report("wifivrek: load driver failed\n");
        return -1;
    }
    os_sleep(1, 0);

    if (wifi_start_supplicant() < 0) {
        wifi_report("wifi_start_supplicant failed\n");
    }
    os_sleep(1, 0);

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
    if (run_tool(wlan0_down) < 0) {
        wifi_report("%s: %s %d\n", __func__, wlan0_down, down_failed_code);
        return -1;
    }

    wifi_report("free connection\n");
    wifi_close_supplicant_connection();
    set_wifi_started(false);
    return 0;
}
