// wifi_test_cli: loads libmerrow by its fixed path and runs one test operation
// per key through the library's console entry. The operations report for
// themselves; the console never looks at a result.
#include <dlfcn.h>
#include <stdio.h>

#include "module/wifi_vrek.h"

namespace {

constexpr const char *library_path = "/usr/lib/quillon/libmerrow.so";

using console_entry = void (*)(int);

// Leaving through the end of input rather than "q".
constexpr int status_input_ended = 1;

void test_help() {
    fputs(" option for test action:\n"
          "    option  test-action\n"
          "      1 --- open wifi\n"
          "      2 --- scan AP\n"
          "      3 --- show AP BSSID only\n"
          "      4 --- close wifi\n"
          "      5 --- show AP SSID and RSSI\n"
          "      6 --- show AP SSID and Freq\n"
          "      7 --- show AP BSSID and Freq and RSSI\n"
          "      8 --- show AP All Info\n"
          "      9 --- wifi ap type check\n"
          "      h --- help info\n"
          "      q --- quit/exit\n"
          "\n",
          stdout);
}

// Whatever the console and the library wrote is on the screen, in the pipe or
// in the file before the console waits for a key.
int read_byte() {
    fflush(stdout);
    return getchar();
}

} // namespace

int main() {
    void *library = dlopen(library_path, RTLD_LAZY);
    if (library == nullptr) {
        puts("dlopen error");
        return -1;
    }
    auto entry = reinterpret_cast<console_entry>(dlsym(library, "test_wifi_cli"));
    if (entry == nullptr) {
        // Never called missing: a library without its entry cannot serve any key.
        printf("dlsym error: %s has no test_wifi_cli\n", library_path);
        return -1;
    }

    // One byte per read: what the console does not act on stays in the input
    // for whoever reads it next (a script's next command, say).
    setvbuf(stdin, nullptr, _IONBF, 0);

    test_help();
    fputs("press Enter to continue.", stdout);

    // Whether the last text on the line is a prompt of ours: input that ends
    // there leaves no newline on a terminal, so the close's report would run
    // on after the prompt.
    bool at_prompt = true;
    for (;;) {
        int c;
        do {
            c = read_byte();
        } while (c != EOF && c != '\n');
        if (c != EOF) {
            fputs("Please input command: ", stdout);
            at_prompt = true;
            c = read_byte();
        }
        if (c == EOF) {
            // The input has ended (or failed): no key will come, so take the
            // radio down as "q" would.
            if (at_prompt) {
                putchar('\n');
            }
            entry(WIFI_CLOSE);
            return status_input_ended;
        }
        at_prompt = false;

        const unsigned char key = static_cast<unsigned char>(c);
        if (key >= '1' && key <= '9') {
            entry(key - '0');
        } else if (key == 'h' || key == 'H') {
            test_help();
        } else if (key == 'q' || key == 'Q') {
            entry(WIFI_CLOSE);
            return 0;
        } else {
            puts("invalid input!");
        }
    }
}
