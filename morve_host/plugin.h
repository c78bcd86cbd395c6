// The plug-in as the engineering service holds it: the loaded library, the
// registration entries it filled in an array the host owns, and calls of their
// handlers with what the library printed meanwhile.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "host/morve.h"

namespace morve_host {

class Plugin {
  public:
    // Room for more entries than the module fills, as a service with several
    // modules has; the spare ones show that nothing was written past its two.
    static constexpr size_t capacity = 8;

    Plugin() = default;
    ~Plugin();
    Plugin(const Plugin &) = delete;
    Plugin &operator=(const Plugin &) = delete;

    // Loads the library and calls its register_this_module_ext. On failure
    // the reason is in error() and no entry is usable.
    bool load(const std::string &path);
    [[nodiscard]] const std::string &error() const { return error_; }
    // The file was loaded (registration may still have failed).
    [[nodiscard]] bool loaded() const { return handle_ != nullptr; }
    // An int the library exports, or nullopt.
    [[nodiscard]] std::optional<int> exported_int(const char *name) const;
    // What the library printed while registering.
    [[nodiscard]] const std::string &registration_output() const { return registration_output_; }

    // The entries filled: the first num of the array, num as the module set it.
    [[nodiscard]] int num() const { return num_; }
    [[nodiscard]] const eng_callback &entry(size_t i) const { return entries_.at(i); }
    [[nodiscard]] size_t entries() const { return static_cast<size_t>(num_ < 0 ? 0 : num_); }

    // The entry serving frames of this type and subtype, or null.
    [[nodiscard]] const eng_callback *diag_entry(unsigned char type, unsigned char subtype) const;
    // The first entry serving frames at all, or null.
    [[nodiscard]] const eng_callback *first_diag_entry() const;
    // The entry whose AT command text the typed command names, or null.
    [[nodiscard]] const eng_callback *at_entry(const std::string &command) const;

  private:
    void *handle_ = nullptr;
    std::array<eng_callback, capacity> entries_{};
    int num_ = 0;
    std::string error_;
    std::string registration_output_;
};

// Standard output and standard error (the library's copy of its reports, and
// what the shell tools it runs print) go to one file, in the order written,
// from construction until finish(), which returns what was written there.
// Descriptors, not stdio: children of system() write there too.
class OutputCapture {
  public:
    OutputCapture();
    ~OutputCapture();
    OutputCapture(const OutputCapture &) = delete;
    OutputCapture &operator=(const OutputCapture &) = delete;
    std::string finish();

  private:
    int saved_out_ = -1;
    int saved_err_ = -1;
    int file_ = -1;
};

// What `call` and its children write to standard output and standard error.
template <typename Fn> std::string capture_output(Fn &&call) {
    OutputCapture capture;
    call();
    return capture.finish();
}

} // namespace morve_host
