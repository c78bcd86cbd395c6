// The main job on the simulated board: load the library where a board keeps
// it, bring the radio up, check the daemon answers, scan, take the radio down.
// The library prints its own account of each step; this adds one summary line.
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
    auto wifi_close = resolve<int (*)()>(lib, "wifi_close");
    auto *wifinum = resolve<int *>(lib, "wifinum");
    if (!wifi_open || !wifi_command || !wifi_scan || !wifi_close || !wifinum) {
        return 255;
    }

    const int opened = wifi_open();
    char pong[64];
    size_t pong_len = sizeof pong - 1;
    std::memset(pong, 0, sizeof pong);
    const int ping = wifi_command("PING", pong, &pong_len);
    const int scanned = wifi_scan();
    const int closed = wifi_close();
    std::fflush(stdout);

    std::printf("\nbench job: open %d, ping %d (%.*s), scan %d with %d access points, close %d\n",
                opened, ping, static_cast<int>(strcspn(pong, "\n")), pong, scanned, *wifinum,
                closed);
    return (opened == 0 && ping == 0 && scanned == 0 && closed == 0) ? 0 : 1;
}
