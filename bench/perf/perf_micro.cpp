// Micro-benchmarks of the library's byte work on the cores it runs: parsing a
// full results reply, each encoding of a 20-entry table, and one frame through
// the frame handler for a show type. Every message they make goes to standard
// output and the system log as on the board, so their cost is included.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <span>
#include <string>

#include "module/ap_encode.h"
#include "module/ap_table.h"
#include "module/wifi_vrek.h"

namespace {

constexpr size_t reply_size = 4096;

// A results reply as the daemon sends it when it fills its 4096-byte buffer:
// the header, then lines with long flags and escaped 32-byte SSIDs (128
// characters of text each), cut to 4095 characters as the library receives it.
std::string full_reply() {
    std::string text = "bssid / frequency / signal level / flags / ssid\n";
    for (int i = 0; text.size() < reply_size - 1; ++i) {
        char line[256];
        std::string ssid;
        for (int k = 0; k < 32; ++k) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02x", (i * 32 + k) & 0xff);
            ssid += esc;
        }
        snprintf(line, sizeof line,
                 "02:00:00:%02x:%02x:00\t%d\t%d\t[WPA2-PSK-CCMP][WPS][ESS]\t%s\n", i / 256, i % 256,
                 i % 2 == 0 ? 2412 + 5 * (i % 13) : 5180 + 20 * (i % 8), -20 - i, ssid.c_str());
        text += line;
    }
    text.resize(reply_size - 1);
    return text;
}

void parse_full_reply(benchmark::State &state) {
    const std::string reply = full_reply();
    static char buffer[reply_size];
    static ap_table::row rows[WIFI_MAX_APS];
    static wifi_ap_t aps[WIFI_MAX_APS];
    int stored = 0;
    for (auto _ : state) {
        memcpy(buffer, reply.data(), reply.size());
        buffer[reply.size()] = '\0';
        stored = ap_table::store_result_lines(buffer, rows);
        ap_table::parse_rows(std::span(rows).first(static_cast<size_t>(stored)), aps);
        benchmark::DoNotOptimize(aps);
    }
    state.counters["entries"] = stored;
    state.counters["reply_bytes"] = static_cast<double>(reply.size());
}
BENCHMARK(parse_full_reply);

// 20 entries of the longest text the table holds: 31-character BSSID field
// contents are never seen, so real BSSIDs, and SSIDs of 31 characters.
std::array<wifi_ap_t, WIFI_MAX_APS> full_table() {
    std::array<wifi_ap_t, WIFI_MAX_APS> aps{};
    for (size_t i = 0; i < aps.size(); ++i) {
        snprintf(reinterpret_cast<char *>(aps[i].bssid), sizeof aps[i].bssid,
                 "0a:1b:2c:3d:4e:%02zx", i);
        snprintf(reinterpret_cast<char *>(aps[i].name), sizeof aps[i].name, "%.31s",
                 "line-test-access-point-number-00000");
        aps[i].sig_level = -40 - static_cast<int32_t>(i);
        aps[i].frequency = i % 2 == 0 ? 2412 : 5745;
    }
    return aps;
}

void encode_records(benchmark::State &state) {
    const auto type = static_cast<unsigned>(state.range(0));
    const auto aps = full_table();
    static unsigned char out[ap_encode::records_capacity];
    int written = 0;
    for (auto _ : state) {
        written = ap_encode::encode_records(type, aps, out);
        benchmark::DoNotOptimize(out);
    }
    state.counters["bytes"] = written;
}
BENCHMARK(encode_records)->ArgName("type")->Arg(3)->Arg(5)->Arg(6);

void encode_text(benchmark::State &state) {
    const auto aps = full_table();
    static char out[2048];
    int written = 0;
    for (auto _ : state) {
        memset(out, 0, sizeof out); // the handler's work buffer starts zeroed
        written = ap_encode::encode_text(aps, out);
        benchmark::DoNotOptimize(out);
    }
    state.counters["bytes"] = written;
}
BENCHMARK(encode_text)->Name("encode_text/type:8");

// One request frame for a show type through the frame handler, on a table of
// 20 entries: the listing, the encoding and the response frame.
void testWIFI_frame(benchmark::State &state) {
    const auto aps = full_table();
    std::copy(aps.begin(), aps.end(), sAPs);
    wifinum = WIFI_MAX_APS;
    char req[WIFI_DIAG_REQ_MIN] = {0x7e, 0x01, 0x00, 0x00, 0x00,
                                   0x09, 0x00, 0x38, 0x10, static_cast<char>(state.range(0)),
                                   0x7e};
    static char rsp[WIFI_DIAG_RSP_MAX];
    int written = 0;
    for (auto _ : state) {
        written = testWIFI(req, sizeof req, rsp, sizeof rsp);
        benchmark::DoNotOptimize(rsp);
    }
    state.counters["bytes"] = written;
}
BENCHMARK(testWIFI_frame)->ArgName("type")->Arg(3)->Arg(5)->Arg(6)->Arg(8);

} // namespace

BENCHMARK_MAIN();
