// The flag that says the radio has been opened.
#include "host/report.h"
#include "supplicant/wifi_interface.h"

namespace {

bool wifi_started;

} // namespace

bool wifi_is_started(void) {
    return wifi_started;
}

void set_wifi_started(bool status) {
    wifi_started = status;
    wifi_report("%s seted wifi_started statu: %d\n", __func__, wifi_started ? 1 : 0);
}
