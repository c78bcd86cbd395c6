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

#include "api.h"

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

// The layout checks hold in C++ and C11; a C99 unit gets them as array sizes
// that turn negative on a slip.
#if defined(__cplusplus)
#include <cstddef>
#define MERROW_LAYOUT(what, cond) static_assert(cond, what)
#define MERROW_ALIGNOF(type) alignof(type)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#include <stddef.h>
#define MERROW_LAYOUT(what, cond) _Static_assert(cond, what)
#define MERROW_ALIGNOF(type) _Alignof(type)
#else
#include <stddef.h>
#define MERROW_LAYOUT_JOIN(a, b) a##b
#define MERROW_LAYOUT_NAME(line) MERROW_LAYOUT_JOIN(merrow_layout_check_, line)
#define MERROW_LAYOUT(what, cond) typedef char MERROW_LAYOUT_NAME(__LINE__)[(cond) ? 1 : -1]
#endif

MERROW_LAYOUT("the service's records are laid out for LP64", sizeof(void *) == 8);

MERROW_LAYOUT("eng_callback.diag_ap_cmd", offsetof(struct eng_callback, diag_ap_cmd) == 0);
MERROW_LAYOUT("eng_callback.type", offsetof(struct eng_callback, type) == 4);
MERROW_LAYOUT("eng_callback.subtype", offsetof(struct eng_callback, subtype) == 5);
MERROW_LAYOUT("eng_callback.at_cmd", offsetof(struct eng_callback, at_cmd) == 6);
MERROW_LAYOUT("eng_callback.also_need_to_cp", offsetof(struct eng_callback, also_need_to_cp) == 40);
MERROW_LAYOUT("eng_callback.eng_diag_func", offsetof(struct eng_callback, eng_diag_func) == 48);
MERROW_LAYOUT("eng_callback.eng_linuxcmd_func",
              offsetof(struct eng_callback, eng_linuxcmd_func) == 56);
MERROW_LAYOUT("eng_callback.eng_set_writeinterface_func",
              offsetof(struct eng_callback, eng_set_writeinterface_func) == 64);
MERROW_LAYOUT("eng_callback.eng_cmd_match", offsetof(struct eng_callback, eng_cmd_match) == 72);
MERROW_LAYOUT("sizeof(struct eng_callback)", sizeof(struct eng_callback) == 80);
#ifdef MERROW_ALIGNOF
MERROW_LAYOUT("alignment of struct eng_callback", MERROW_ALIGNOF(struct eng_callback) == 8);
#endif

MERROW_LAYOUT("MSG_HEAD_T.seq_num", offsetof(MSG_HEAD_T, seq_num) == 0);
MERROW_LAYOUT("MSG_HEAD_T.len", offsetof(MSG_HEAD_T, len) == 4);
MERROW_LAYOUT("MSG_HEAD_T.type", offsetof(MSG_HEAD_T, type) == 6);
MERROW_LAYOUT("MSG_HEAD_T.subtype", offsetof(MSG_HEAD_T, subtype) == 7);
MERROW_LAYOUT("sizeof(MSG_HEAD_T)", sizeof(MSG_HEAD_T) == 8);
