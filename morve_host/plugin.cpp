/*
 * Loads a plug-in with dlopen, lets its registration function fill the host's table of callbacks,
 * and finds entries in that table by frame type or AT command. Registration runs inside an output
 * capture, so what the library prints is kept as text. The lookups stop at the count the module
 * reported, which is accepted only when it fits the table. The capture works by pointing
 * descriptors 1 and 2 at a temporary file and putting them back afterwards.
 */
#include "morve_host/plugin.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace morve_host {

namespace {

using register_fn = void (*)(eng_callback *, int *);

// The AT text of an entry, never read past its field.
std::string at_text(const eng_callback &e) {
    return std::string(e.at_cmd, strnlen(e.at_cmd, sizeof e.at_cmd));
}

} // namespace

// The handler pointers in the entries lead into the library, so none may be called once this has
// run.
Plugin::~Plugin() {
    if (handle_ != nullptr) {
        dlclose(handle_);
    }
}

bool Plugin::load(const std::string &path) {
    // RTLD_NOW makes an unresolved symbol fail here, with a message, instead of in the middle of a
    // handler.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        error_ = dlerror();
        return false;
    }
    auto reg = reinterpret_cast<register_fn>(dlsym(handle_, "register_this_module_ext"));
    // The handle stays open on this path, so loaded() is true while error() is set; callers tell
    // the two failures apart that way.
    if (reg == nullptr) {
        error_ = "no register_this_module_ext in " + path;
        return false;
    }
    // A module that never sets the count leaves -1 and is refused below; a count of 0 is accepted.
    num_ = -1;
    registration_output_ = capture_output([&] { reg(entries_.data(), &num_); });
    if (num_ < 0 || static_cast<size_t>(num_) > capacity) {
        error_ = "register_this_module_ext set num to " + std::to_string(num_) + " (room for " +
                 std::to_string(capacity) + ")";
        // With the count at 0, entries() is 0 and the lookups find nothing in a refused table.
        num_ = 0;
        return false;
    }
    return true;
}

const eng_callback *Plugin::diag_entry(unsigned char type, unsigned char subtype) const {
    for (size_t i = 0; i < entries(); ++i) {
        const eng_callback &e = entries_[i];
        if (e.eng_diag_func != nullptr && e.type == type && e.subtype == subtype) {
            return &e;
        }
    }
    return nullptr;
}

const eng_callback *Plugin::first_diag_entry() const {
    for (size_t i = 0; i < entries(); ++i) {
        if (entries_[i].eng_diag_func != nullptr) {
            return &entries_[i];
        }
    }
    return nullptr;
}

// As a modem's command interpreter does: the name without regard to case,
// then the end of the command or its argument or query part.
const eng_callback *Plugin::at_entry(const std::string &command) const {
    for (size_t i = 0; i < entries(); ++i) {
        const eng_callback &e = entries_[i];
        const std::string name = at_text(e);
        if (e.eng_linuxcmd_func == nullptr || name.empty() || command.size() < name.size() ||
            strncasecmp(command.c_str(), name.c_str(), name.size()) != 0) {
            continue;
        }
        // For an entry "AT+T", "at+t" and "AT+T=1" match but "AT+TX" does not, so a short name
        // cannot take a longer one's command.
        if (command.size() == name.size() || command[name.size()] == '=' ||
            command[name.size()] == '?') {
            return &e;
        }
    }
    return nullptr;
}

std::optional<int> Plugin::exported_int(const char *name) const {
    if (handle_ == nullptr) {
        return std::nullopt;
    }
    const auto *value = static_cast<const int *>(dlsym(handle_, name));
    if (value == nullptr) {
        return std::nullopt;
    }
    return *value;
}

OutputCapture::OutputCapture() {
    std::fflush(stdout);
    std::fflush(stderr);
    std::FILE *f = std::tmpfile();
    if (f == nullptr) {
        throw std::runtime_error(std::string("tmpfile: ") + std::strerror(errno));
    }
    // The duplicate outlives fclose. Starting at 3 keeps it off the standard descriptors even if
    // one of those is closed.
    file_ = fcntl(fileno(f), F_DUPFD_CLOEXEC, 3);
    std::fclose(f);
    saved_out_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    saved_err_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    // Both descriptors share one file offset, so writes to either follow each other instead of
    // overwriting.
    if (file_ < 0 || saved_out_ < 0 || saved_err_ < 0 || dup2(file_, STDOUT_FILENO) < 0 ||
        dup2(file_, STDERR_FILENO) < 0) {
        throw std::runtime_error(std::string("redirecting standard output: ") +
                                 std::strerror(errno));
    }
}

std::string OutputCapture::finish() {
    std::string text;
    // Already finished: the destructor's call does nothing after an explicit one, but restores the
    // descriptors when the captured call throws.
    if (saved_out_ < 0) {
        return text;
    }
    // Text still buffered in stdio has to reach the file before the descriptors go back.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out_, STDOUT_FILENO);
    dup2(saved_err_, STDERR_FILENO);
    close(saved_out_);
    close(saved_err_);
    saved_out_ = saved_err_ = -1;
    char chunk[4096];
    off_t at = 0;
    // pread starts at offset 0 without moving the offset shared with the writers.
    for (ssize_t n; (n = pread(file_, chunk, sizeof chunk, at)) > 0; at += n) {
        text.append(chunk, static_cast<size_t>(n));
    }
    return text;
}

OutputCapture::~OutputCapture() {
    finish();
    if (file_ >= 0) {
        close(file_);
    }
}

} // namespace morve_host
