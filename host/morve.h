// The records shared with the engineering service, MORVE, which loads the
// library as a plug-in and calls register_this_module_ext with an array of
// entries it owns.
//
// Conventions for both sides:
// - Both lay the records out with the platform's ordinary alignment (LP64,
//   little-endian); the checks below fail the build on any slip.
// - The module writes only type, subtype, at_cmd and its handler of the
//   entries it fills; every other field keeps what the service put there.
// - A diagnostic frame is an opening delimiter, MSG_HEAD_T at offset 1
//   (unaligned: read and write it byte-wise), data, and the closing 0x7E.
#pragma once

#include <stdint.h>

#include "host/api.h"

MERROW_BEGIN_DECLS

// The service's write-to-PC callback.
typedef int (*DYMIC_WRITETOPC_FUNC)(char *, int);

// One registration entry.
struct eng_callback {
    uint32_t diag_ap_cmd;
    uint8_t type;    // diagnostic frame type served
    uint8_t subtype; // diagnostic frame subtype served
    char at_cmd[32]; // AT command served, zero-terminated
    int32_t also_need_to_cp;
    int (*eng_diag_func)(char *buf, int len, char *rsp, int rsplen);
    int (*eng_linuxcmd_func)(char *req, char *rsp);
    int (*eng_set_writeinterface_func)(DYMIC_WRITETOPC_FUNC *func);
    int (*eng_cmd_match)(char *, int);
};

// The header of a diagnostic message; multi-byte fields little-endian.
typedef struct {
    uint32_t seq_num;
    uint16_t len; // header and data, without the delimiters
    uint8_t type;
    uint8_t subtype;
} MSG_HEAD_T;

MERROW_END_DECLS

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(void *) == 8, "the service's records are laid out for LP64");

static_assert(offsetof(struct eng_callback, diag_ap_cmd) == 0);
static_assert(offsetof(struct eng_callback, type) == 4);
static_assert(offsetof(struct eng_callback, subtype) == 5);
static_assert(offsetof(struct eng_callback, at_cmd) == 6);
static_assert(offsetof(struct eng_callback, also_need_to_cp) == 40);
static_assert(offsetof(struct eng_callback, eng_diag_func) == 48);
static_assert(offsetof(struct eng_callback, eng_linuxcmd_func) == 56);
static_assert(offsetof(struct eng_callback, eng_set_writeinterface_func) == 64);
static_assert(offsetof(struct eng_callback, eng_cmd_match) == 72);
static_assert(sizeof(struct eng_callback) == 80);
static_assert(alignof(struct eng_callback) == 8);

static_assert(offsetof(MSG_HEAD_T, seq_num) == 0);
static_assert(offsetof(MSG_HEAD_T, len) == 4);
static_assert(offsetof(MSG_HEAD_T, type) == 6);
static_assert(offsetof(MSG_HEAD_T, subtype) == 7);
static_assert(sizeof(MSG_HEAD_T) == 8);
#endif
