// The GNU build ID from an ELF file's note segments. The file is outside
// input: every offset and size is checked against what was read.
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "morve_host/identity.h"

namespace morve_host {

namespace {

// Plug-ins are small; a bigger file is no plug-in of ours.
constexpr size_t most_read = size_t{256} << 20;

bool read_all(const std::string &path, std::vector<unsigned char> &bytes) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    unsigned char chunk[65536];
    ssize_t n = 0;
    while (bytes.size() < most_read && (n = read(fd, chunk, sizeof chunk)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    close(fd);
    return n >= 0 && bytes.size() < most_read;
}

// A range of the file, or false when it does not lie inside.
bool inside(const std::vector<unsigned char> &f, uint64_t offset, uint64_t size) {
    return offset <= f.size() && size <= f.size() - offset;
}

uint64_t align_up(uint64_t v, uint64_t a) {
    return (v + a - 1) / a * a;
}

std::optional<std::string> in_notes(const std::vector<unsigned char> &f, uint64_t offset,
                                    uint64_t size, uint64_t align) {
    const uint64_t end = offset + size;
    while (offset < end && end - offset >= sizeof(Elf64_Nhdr)) {
        Elf64_Nhdr h; // the same three 32-bit words in both classes
        std::memcpy(&h, f.data() + offset, sizeof h);
        const uint64_t name_at = offset + sizeof h;
        const uint64_t desc_at = name_at + align_up(h.n_namesz, align);
        const uint64_t next = desc_at + align_up(h.n_descsz, align);
        if (desc_at > end || h.n_descsz > end - desc_at) {
            return std::nullopt;
        }
        if (h.n_type == NT_GNU_BUILD_ID && h.n_namesz == 4 && h.n_descsz > 0 &&
            std::memcmp(f.data() + name_at, "GNU", 4) == 0) {
            std::string text;
            char pair[3];
            for (uint64_t i = 0; i < h.n_descsz; ++i) {
                std::snprintf(pair, sizeof pair, "%02x", f[desc_at + i]);
                text += pair;
            }
            return text;
        }
        offset = next;
    }
    return std::nullopt;
}

template <typename Ehdr, typename Phdr>
std::optional<std::string> build_id_of(const std::vector<unsigned char> &f) {
    if (!inside(f, 0, sizeof(Ehdr))) {
        return std::nullopt;
    }
    Ehdr e;
    std::memcpy(&e, f.data(), sizeof e);
    if (e.e_phentsize < sizeof(Phdr) || e.e_phoff > f.size()) {
        return std::nullopt;
    }
    for (uint64_t i = 0; i < e.e_phnum; ++i) {
        const uint64_t at = e.e_phoff + i * e.e_phentsize;
        if (!inside(f, at, sizeof(Phdr))) {
            return std::nullopt;
        }
        Phdr p;
        std::memcpy(&p, f.data() + at, sizeof p);
        if (p.p_type != PT_NOTE || !inside(f, p.p_offset, p.p_filesz)) {
            continue;
        }
        const uint64_t align = p.p_align == 8 ? 8 : 4;
        if (auto id = in_notes(f, p.p_offset, p.p_filesz, align)) {
            return id;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> gnu_build_id(const std::string &path) {
    std::vector<unsigned char> f;
    if (!read_all(path, f) || f.size() < EI_NIDENT || std::memcmp(f.data(), ELFMAG, SELFMAG) != 0) {
        return std::nullopt;
    }
    // Fields are read in this machine's byte order: a plug-in it can load.
    const bool little = f[EI_DATA] == ELFDATA2LSB;
    if (little != (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)) {
        return std::nullopt;
    }
    if (f[EI_CLASS] == ELFCLASS64) {
        return build_id_of<Elf64_Ehdr, Elf64_Phdr>(f);
    }
    if (f[EI_CLASS] == ELFCLASS32) {
        return build_id_of<Elf32_Ehdr, Elf32_Phdr>(f);
    }
    return std::nullopt;
}

} // namespace morve_host
