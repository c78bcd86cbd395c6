// A plug-in whose answers are bent one way at a time, chosen by BAD_FRAMES:
// the host must read each as it is and never take a bent one for the board's.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "host/morve.h"

namespace {

std::string mode() {
    const char *m = getenv("BAD_FRAMES");
    return m == nullptr ? "good" : m;
}

// A well-formed answer to a show of BSSIDs (one record), then one bend.
int diag(char *buf, int len, char *rsp, int rsplen) {
    if (len < 11 || rsplen < 20) {
        return -1;
    }
    const std::string m = mode();
    const unsigned char record[6] = {0x02, 0, 0, 0, 0x01, 0};
    int data = sizeof record;
    if (m == "partial_record") {
        data = 7;
    }
    const int n = 10 + data;
    memset(rsp, 0, static_cast<size_t>(rsplen));
    memcpy(rsp, buf, 5); // delimiter and seq_num
    rsp[5] = static_cast<char>(n - 2);
    rsp[6] = 0;
    rsp[7] = buf[7];                        // type
    rsp[8] = 0;                             // the result byte
    memcpy(rsp + 9, record, sizeof record); // a partial record's 7th byte stays 0
    rsp[n - 1] = 0x7e;
    if (m == "wrong_seq") {
        rsp[1] = static_cast<char>(buf[1] + 1);
    } else if (m == "wrong_type") {
        rsp[7] = static_cast<char>(buf[7] + 1);
    } else if (m == "wrong_len") {
        rsp[5] = static_cast<char>(n - 3);
    } else if (m == "no_delimiter") {
        rsp[n - 1] = 0;
    } else if (m.rfind("result_", 0) == 0) {
        rsp[8] = static_cast<char>(atoi(m.c_str() + 7));
    } else if (m == "too_short") {
        return 9;
    }
    return n;
}

constexpr char at_text[] = "bench-24 2412 -20 02:00:00:00:01:00";

int at(char * /*req*/, char *rsp) {
    memcpy(rsp, at_text, sizeof at_text);
    const int n = static_cast<int>(sizeof at_text - 1);
    return mode() == "at_length" ? n + 1 : n;
}

} // namespace

extern "C" __attribute__((visibility("default"))) void
register_this_module_ext(struct eng_callback *reg, int *num) {
    reg[0].type = 0x38;
    reg[0].subtype = 0x10;
    reg[0].eng_diag_func = diag;
    reg[1].type = 0x39;
    reg[1].subtype = 0x10;
    memcpy(reg[1].at_cmd, "AT+WIFITEST", sizeof "AT+WIFITEST");
    reg[1].eng_linuxcmd_func = at;
    *num = 2;
}
