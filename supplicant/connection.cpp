// The library's two connections to the daemon: commands on one, events on the
// other (attached).
#include "host/report.h"
#include "supplicant/wifi_interface.h"

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr char ctrl_iface_dir[] = "/var/run/wpa_supplicant";
constexpr char iface_name[] = "wlan0";
constexpr size_t cfile_size = 30;

struct wpa_ctrl *ctrl_conn;
struct wpa_ctrl *monitor_conn;

} // namespace

int wifi_connect_to_supplicant(void) {
    char *cfile = static_cast<char *>(malloc(cfile_size));
    if (cfile == nullptr) {
        wifi_report("%s cfile malloc failed!\n", __func__);
        return -1;
    }
    snprintf(cfile, cfile_size, "%s/%s", ctrl_iface_dir, iface_name);

    ctrl_conn = wpa_ctrl_open2(cfile, nullptr);
    if (ctrl_conn == nullptr) {
        free(cfile);
        wifi_report("%s wpa_ctrl_open2 failed \n", __func__);
        return -1;
    }
    monitor_conn = wpa_ctrl_open2(cfile, nullptr);
    if (monitor_conn == nullptr) {
        free(cfile);
        wpa_ctrl_close(ctrl_conn);
        ctrl_conn = nullptr;
        wifi_report("%s wpa_ctrl_open2 failed \n", __func__);
        return -1;
    }
    free(cfile);
    wifi_report("%s Success!\n", __func__);

    if (wpa_ctrl_attach(monitor_conn) != 0) {
        wpa_ctrl_close(monitor_conn);
        monitor_conn = nullptr;
        wpa_ctrl_close(ctrl_conn);
        ctrl_conn = nullptr;
        return -1;
    }
    wifi_report("attach monitor connection Success!\n");
    return 0;
}

void wifi_close_supplicant_connection(void) {
    // No DETACH: the daemon detaches a client whose socket has gone.
    if (ctrl_conn != nullptr) {
        wpa_ctrl_close(ctrl_conn);
        ctrl_conn = nullptr;
    }
    if (monitor_conn != nullptr) {
        wpa_ctrl_close(monitor_conn);
        monitor_conn = nullptr;
    }
}

int wifi_send_command(const char *cmd, char *reply, size_t *reply_len) {
    if (ctrl_conn == nullptr) {
        wifi_report("Not connected to wpa_supplicant - \"%s\" command dropped.\n", cmd);
        return -1;
    }

    const size_t capacity = *reply_len;
    const int ret = wpa_ctrl_request(ctrl_conn, cmd, strlen(cmd), reply, reply_len, nullptr);
    if (ret == -2) {
        wifi_report("'%s' command timed out.\n", cmd);
        return -2;
    }
    if (ret < 0) {
        return -1;
    }
    // The reply is kept: callers tell FAIL-BUSY from other refusals.
    if (*reply_len >= 4 && memcmp(reply, "FAIL", 4) == 0) {
        return -1;
    }
    // A capacity of 0 leaves no room for the terminator.
    if (strncmp(cmd, "PING", 4) == 0 && *reply_len < capacity) {
        reply[*reply_len] = '\0';
    }
    return 0;
}

int wifi_command(const char *command, char *reply, size_t *reply_len) {
    wifi_report("%s - cmd = %s\n", __func__, command);
    return wifi_send_command(command, reply, reply_len);
}

int wifi_ctrl_recv_event(char *reply, int buffer_len, size_t *reply_len, const char *event,
                         int timeout) {
    // Not connected (never through the module): nothing to wait on.
    if (monitor_conn == nullptr || buffer_len <= 0) {
        return -1;
    }

    const int fd = wpa_ctrl_get_fd(monitor_conn);
    const size_t capacity = static_cast<size_t>(buffer_len);
    for (;;) {
        *reply_len = capacity;
        memset(reply, 0, capacity);

        pollfd pfd{fd, POLLIN, 0};
        const int res = poll(&pfd, 1, timeout);
        if (res < 0) {
            wifi_report("Error poll = %d", res);
            return res;
        }
        if (res == 0) {
            return -3;
        }
        if ((pfd.revents & POLLIN) == 0) {
            return -2;
        }

        // One byte short of the buffer, so a long message stays terminated by
        // the zero fill for the report and the search.
        size_t len = capacity - 1;
        if (wpa_ctrl_recv(monitor_conn, reply, &len) != 0) {
            return -2;
        }
        *reply_len = len;

        wifi_report("recevied event: %s", reply);
        if (strstr(reply, event) != nullptr) {
            wifi_report("got target event: %s", event);
            return 0;
        }
    }
}
