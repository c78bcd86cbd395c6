// Stands where the board keeps libmerrow: its console entry writes each code
// it is given. unbound() calls a name that nothing defines, so the library
// loads only when symbols are bound lazily.
#include <stdio.h>

extern "C" void console_test_nowhere_defined(void);

extern "C" __attribute__((visibility("default"))) void test_wifi_cli(int test_case) {
    printf("test_wifi_cli(%d)\n", test_case);
}

extern "C" __attribute__((visibility("default"))) void unbound(void) {
    console_test_nowhere_defined();
}
