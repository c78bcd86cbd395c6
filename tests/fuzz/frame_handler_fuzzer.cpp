// The frame handler on any request bytes, any len and any rsplen, with any
// table contents. Request and response sit against inaccessible pages, so a
// read past len or a write past rsplen ends the run. Where the response fits,
// its every byte is checked against the layout and against what the show
// operation encodes for the same table.
#include <fuzzer/FuzzedDataProvider.h>

#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "module/wifi_vrek.h"
#include "supplicant/wifi_interface.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr size_t frame_max = 4096;
constexpr unsigned char fill = 0xa5;

void require(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "broken promise: %s\n", what);
        abort();
    }
}

// `size` usable bytes that end where an inaccessible page begins.
class Guarded {
  public:
    Guarded() {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        span_ = (frame_max + page_ - 1) / page_ * page_ + page_;
        base_ = static_cast<unsigned char *>(mmap(nullptr, span_ + page_, PROT_READ | PROT_WRITE,
                                                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        require(base_ != MAP_FAILED, "mapping");
        require(mprotect(base_, page_, PROT_NONE) == 0, "guard before");
        require(mprotect(base_ + span_, page_, PROT_NONE) == 0, "guard after");
    }
    unsigned char *end() const { return base_ + span_; }
    unsigned char *place(size_t size) const { return end() - size; }

  private:
    size_t page_ = 0;
    size_t span_ = 0;
    unsigned char *base_ = nullptr;
};

Guarded *request_area;
Guarded *response_area;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_support::silence_stdout();
    request_area = new Guarded;
    response_area = new Guarded;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    for (wifi_ap_t &ap : sAPs) {
        const std::vector<uint8_t> raw = in.ConsumeBytes<uint8_t>(sizeof ap);
        memset(&ap, 0, sizeof ap);
        if (!raw.empty()) {
            memcpy(&ap, raw.data(), raw.size());
        }
    }
    wifinum = in.ConsumeIntegralInRange<int>(-2, 22);
    wifi5G_flag = in.ConsumeIntegralInRange<int>(0, 1);
    const int len = in.ConsumeIntegralInRange<int>(-4, 64);
    const int rsplen = in.ConsumeIntegralInRange<int>(-4, 2100);
    const bool null_buf = in.ConsumeIntegralInRange<int>(0, 31) == 0;
    const bool null_rsp = in.ConsumeIntegralInRange<int>(0, 31) == 0;

    const size_t req_size = len > 0 ? static_cast<size_t>(len) : 0;
    unsigned char *req = request_area->place(req_size);
    std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(req_size);
    bytes.resize(req_size, 0x7e);
    // Command 1 would raise the radio with the shell tools: never here.
    if (req_size > 9 && bytes[9] == WIFI_OPEN) {
        bytes[9] = WIFI_SHOW_AP_SSID_BSSID_FREQ;
    }
    if (req_size > 0) {
        memcpy(req, bytes.data(), req_size);
    }

    const size_t rsp_size = rsplen > 0 ? static_cast<size_t>(rsplen) : 0;
    unsigned char *rsp = response_area->place(rsp_size);
    memset(rsp, fill, rsp_size);

    // What the show operations encode for this table, for comparison.
    static char expected[2048];
    int want_n = 0;
    const unsigned cmd = req_size > 9 ? bytes[9] : 0;
    if (cmd == 3 || cmd == 5 || cmd == 6 || cmd == 8) {
        memset(expected, 0, sizeof expected);
        want_n = wifi_show_result(cmd, expected);
    }

    const int ret = testWIFI(null_buf ? nullptr : reinterpret_cast<char *>(req), len,
                             null_rsp ? nullptr : reinterpret_cast<char *>(rsp), rsplen);
    if (null_buf || null_rsp || len < WIFI_DIAG_REQ_MIN || rsplen < WIFI_DIAG_RSP_MIN) {
        require(ret == -1, "no frame or no room for a response: -1");
        for (size_t i = 0; i < rsp_size; ++i) {
            require(rsp[i] == fill, "nothing written without a response");
        }
        return 0;
    }
    require(ret >= WIFI_DIAG_RSP_MIN && ret <= rsplen, "a response within rsplen");
    for (size_t i = static_cast<size_t>(ret); i < rsp_size; ++i) {
        require(rsp[i] == fill, "nothing written past the response");
    }
    const size_t n = static_cast<size_t>(ret) - 10;
    require(memcmp(rsp, req, 5) == 0 && rsp[7] == req[7], "delimiter, seq_num, type copied");
    require(rsp[5] == ((8 + n) & 0xff) && rsp[6] == ((8 + n) >> 8), "len is 8 + n, LE");
    require(rsp[9 + n] == 0x7e, "closing delimiter");

    // The result the operation gives on this table without a radio.
    int want_result = 0;
    size_t want_data = 0;
    if (want_n > 0 && 10 + static_cast<size_t>(want_n) <= rsp_size) {
        want_data = static_cast<size_t>(want_n);
    } else if (want_n != 0) {
        want_result = 1; // an empty table, or data that rsplen cannot carry
    }
    if (cmd == WIFI_SCAN_AP) {
        want_result = 1; // not connected
    } else if (cmd == WIFI_AP_TYPE_CHECK) {
        int g2 = 0;
        int g5 = 0;
        for (int i = 0; i < std::clamp(wifinum, 0, 20); ++i) {
            (sAPs[i].frequency > 4000 ? g5 : g2)++;
        }
        want_result = g2 > 0 && (wifi5G_flag == 0 || g5 > 0) ? 0 : 1;
    }
    require(rsp[8] == want_result, "result byte");
    require(n == want_data, "data only for a show that fits");
    require(memcmp(rsp + 9, expected, n) == 0, "show bytes as encoded");
    return 0;
}
