// The main job on the simulated board: load the library where a board keeps
// it, bring the radio up, check the daemon answers, scan, list what was found
// with its text for the service, check the bands, take the radio down. The
// library prints its own account of each step; this adds one summary line.
#include <cstdio>
#include <cstring>
#include <dlfcn.h>

namespace {

constexpr const char *library_path = "/usr/lib/quillon/libmerrow.so";

template <typename Fn> Fn resolve(void *lib, const char *name) {
    void *sym = dlsym(lib, name);
    if (sym == nullptr) {
        std::fprintf(stderr, "bench job: %s not found: %s\n", name, dlerror());
    }
    return reinterpret_cast<Fn>(sym);
}

} // namespace

int main() {
    void *lib = dlopen(library_path, RTLD_LAZY);
    if (lib == nullptr) {
        std::fprintf(stderr, "bench job: %s\n", dlerror());
        return 255;
    }
    auto wifi_open = resolve<int (*)()>(lib, "wifi_open");
    auto wifi_command = resolve<int (*)(const char *, char *, size_t *)>(lib, "wifi_command");
    auto wifi_scan = resolve<int (*)()>(lib, "wifi_scanAP");
    auto wifi_show = resolve<int (*)(unsigned, char *)>(lib, "wifi_show_result");
    auto wifi_check = resolve<int (*)()>(lib, "wifi_ap_type_check");
    auto wifi_close = resolve<int (*)()>(lib, "wifi_close");
    auto *wifinum = resolve<int *>(lib, "wifinum");
    if (!wifi_open || !wifi_command || !wifi_scan || !wifi_show || !wifi_check || !wifi_close ||
        !wifinum) {
        return 255;
    }

    const int opened = wifi_open();
    char pong[64];
    size_t pong_len = sizeof pong - 1;
    std::memset(pong, 0, sizeof pong);
    const int ping = wifi_command("PING", pong, &pong_len);
    const int scanned = wifi_scan();
    // The work buffer of the service's handlers: room for the text of 20
    // entries, which must start empty.
    static char info[2048];
    const int shown = wifi_show(8, info);
    const int bands = wifi_check();
    const int closed = wifi_close();
    std::fflush(stdout);

    std::printf("\nbench job: open %d, ping %d (%.*s), scan %d with %d access points, "
                "text of %d bytes, band check %s, close %d\n",
                opened, ping, static_cast<int>(strcspn(pong, "\n")), pong, scanned, *wifinum, shown,
                bands == 0 ? "passed" : "failed", closed);
    return (opened == 0 && ping == 0 && scanned == 0 && shown > 0 && bands == 0 && closed == 0) ? 0
                                                                                                : 1;
}
