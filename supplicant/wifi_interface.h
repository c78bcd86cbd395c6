// The supplicant interface: the control-socket client and the library's link
// to the wpa_supplicant daemon.
//
// Conventions for callers:
// - Results are int: 0 success, negative failure (-1 in general; -2 no reply
//   within 10 s, or an event connection that signalled without data; -3 no
//   event message within the wait).
// - Reply buffers belong to the caller. *reply_len carries the capacity in and
//   the received length out. A command reply's length is always below the
//   capacity, so reply[*reply_len] can hold a terminator; replies are not
//   terminated here, except the reply to "PING".
// - The control sockets are close-on-exec, and the daemon started here
//   inherits no descriptor of the host beyond standard input, output and error.
// - Everything blocks on the caller's thread: a request waits up to 10 s for
//   its reply, an event wait up to its time-out per message. No locks: call
//   from one thread at a time.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <sys/types.h>
#include <sys/un.h>

#include "host/api.h"

MERROW_BEGIN_DECLS

// One open control connection, owned by whoever opened it until wpa_ctrl_close.
struct wpa_ctrl {
    int s;                    // socket descriptor; negative means none
    struct sockaddr_un local; // our bound client socket file
    struct sockaddr_un dest;  // the daemon's socket (path or abstract name)
};

typedef long os_time_t;

struct os_reltime {
    os_time_t sec;
    os_time_t usec;
};

// Control-socket client.
MERROW_API struct wpa_ctrl *wpa_ctrl_open2(const char *ctrl_path, const char *cli_path);
MERROW_API void wpa_ctrl_close(struct wpa_ctrl *ctrl);
MERROW_API int wpa_ctrl_request(struct wpa_ctrl *ctrl, const char *cmd, size_t cmd_len, char *reply,
                                size_t *reply_len, void (*msg_cb)(char *msg, size_t len));
MERROW_API int wpa_ctrl_attach(struct wpa_ctrl *ctrl);
MERROW_API int wpa_ctrl_detach(struct wpa_ctrl *ctrl);
MERROW_API int wpa_ctrl_recv(struct wpa_ctrl *ctrl, char *reply, size_t *reply_len);
MERROW_API int wpa_ctrl_get_fd(struct wpa_ctrl *ctrl);

// Clock helpers of the request's send retry.
MERROW_API int os_get_reltime(struct os_reltime *t);
MERROW_API void os_sleep(os_time_t sec, os_time_t usec);

// The daemon's lifecycle and the library's two connections to it.
MERROW_API bool wifi_is_started(void);
MERROW_API void set_wifi_started(bool status);
MERROW_API int wifi_start_supplicant(void);
MERROW_API int wifi_stop_supplicant(int p2p_supported);
MERROW_API int wifi_connect_to_supplicant(void);
MERROW_API void wifi_close_supplicant_connection(void);
MERROW_API int wifi_command(const char *command, char *reply, size_t *reply_len);
MERROW_API int wifi_send_command(const char *cmd, char *reply, size_t *reply_len);
MERROW_API int wifi_ctrl_recv_event(char *reply, int buffer_len, size_t *reply_len,
                                    const char *event, int timeout);

MERROW_END_DECLS

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(struct sockaddr_un) == 110, "UNIX address record is 110 bytes");
static_assert(offsetof(struct wpa_ctrl, s) == 0);
static_assert(offsetof(struct wpa_ctrl, local) == 4);
static_assert(offsetof(struct wpa_ctrl, dest) == 114);
static_assert(sizeof(struct wpa_ctrl) == 224);
static_assert(sizeof(os_time_t) == sizeof(long));
#endif
