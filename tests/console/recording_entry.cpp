// Stands where the board keeps libmerrow: its console entry writes each code
// it is given. unbound() calls a name that nothing defines, so the library
// loads only when symbols are bound lazily. A console that loads it into the
// global scope (RTLD_GLOBAL) shows in every line the entry writes.
#include <dlfcn.h>
#include <stdio.h>

extern "C" void console_test_nowhere_defined(void);

extern "C" __attribute__((visibility("default"))) void test_wifi_cli(int test_case) {
    // The probe's one undefined name is this library's marker; it binds at
    // once only from the global scope.
    void *probe = dlopen(CONSOLE_GLOBAL_PROBE, RTLD_NOW | RTLD_LOCAL);
    const bool global = probe != nullptr;
    if (probe != nullptr) {
        dlclose(probe);
    }
    printf("test_wifi_cli(%d)%s\n", test_case, global ? " in the global scope" : "");
}

extern "C" __attribute__((visibility("default"))) int console_test_recording_marker(void) {
    return 1;
}

extern "C" __attribute__((visibility("default"))) void unbound(void) {
    console_test_nowhere_defined();
}
