/*
 * Turns the argument vector into Options, or into nothing plus an exit status after printing the
 * usage. The values are checked only once all options are read, so their order does not matter and
 * a repeated -i or -C keeps the last value. getopt works on global variables, so two threads must
 * not parse at once.
 */
#include "command_line.h"

#include <cstdio>
#include <unistd.h>

namespace standin {

namespace {

void print_usage(const char *program) {
    fprintf(stderr,
            "usage: %s [-sdB] [-D driver] -i interface -C ctrl_dir [-c config]\n"
            "  -s  log to the system log (accepted)\n"
            "  -d  more debug output (may repeat; accepted)\n"
            "  -B  run in the background (accepted; stays in front)\n"
            "  -D  driver name (accepted)\n"
            "  -i  interface: names the control socket\n"
            "  -C  control-interface directory\n"
            "  -c  configuration file (accepted, not read)\n"
            "The answers come from the scenario in WPA_STANDIN_SCENARIO.\n",
            program);
}

} // namespace

std::optional<Options> parse_command_line(int argc, char **argv, int *usage_status) {
    Options options;
    const char *program = argc > 0 && argv[0] != nullptr ? argv[0] : "wpa_supplicant";
    opterr = 1;
    // getopt remembers its position between calls; without this a second parse would begin where
    // the last one ended.
    optind = 1;
    int c;
    // '+' stops at the first operand, so that a stray argument is seen below.
    while ((c = getopt(argc, argv, "+sdBD:i:C:c:")) != -1) {
        switch (c) {
        case 's':
            options.use_syslog = true;
            break;
        case 'd':
            ++options.debug_level;
            break;
        case 'B':
            options.background = true;
            break;
        case 'D':
            options.driver = optarg;
            break;
        case 'i':
            options.interface = optarg;
            break;
        case 'C':
            options.ctrl_dir = optarg;
            break;
        case 'c':
            options.config_file = optarg;
            break;
        // Also reached when an option lacks its argument, such as a final -i. getopt has already
        // printed its own message, as opterr is set.
        default:
            print_usage(program);
            *usage_status = 0;
            return std::nullopt;
        }
    }
    *usage_status = 255;
    // optind now indexes the first operand: for "-i wlan0 extra" it is 3, the place of "extra".
    if (optind < argc) {
        fprintf(stderr, "%s: unexpected argument '%s'\n", program, argv[optind]);
        print_usage(program);
        return std::nullopt;
    }
    // Without -C there would be no control socket, and the stand-in is nothing else.
    if (options.interface.empty() || options.ctrl_dir.empty()) {
        fprintf(stderr, "%s: -i and -C are required\n", program);
        print_usage(program);
        return std::nullopt;
    }
    // The interface names a socket inside ctrl_dir, and a slash would make it a path into another
    // directory.
    if (options.interface.find('/') != std::string::npos) {
        fprintf(stderr, "%s: bad interface name '%s'\n", program, options.interface.c_str());
        print_usage(program);
        return std::nullopt;
    }
    // The size test keeps the root directory: "/run/x//" becomes "/run/x", and "///" becomes "/",
    // not an empty string.
    while (options.ctrl_dir.size() > 1 && options.ctrl_dir.back() == '/')
        options.ctrl_dir.pop_back();
    return options;
}

std::vector<std::string> argv_strings(int argc, char **argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc && argv[i] != nullptr; ++i)
        args.emplace_back(argv[i]);
    return args;
}

} // namespace standin
