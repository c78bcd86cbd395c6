// Loads only where recording_entry's marker is already in the global scope:
// that is, when the console loaded that library with RTLD_GLOBAL.
extern "C" int console_test_recording_marker(void);

extern "C" __attribute__((visibility("default"))) int console_test_probe(void) {
    return console_test_recording_marker();
}
