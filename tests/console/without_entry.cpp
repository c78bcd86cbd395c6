// Stands where the board keeps libmerrow, with the operations but without the
// console entry.
extern "C" __attribute__((visibility("default"))) int wifi_open(void) {
    return 0;
}

extern "C" __attribute__((visibility("default"))) int wifi_close(void) {
    return 0;
}
