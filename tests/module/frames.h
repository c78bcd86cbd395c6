// Diagnostic frames as the tests spell them out, byte by byte.
#pragma once

#include <stdint.h>

#include <vector>

namespace frame_test {

using Bytes = std::vector<unsigned char>;

// Opening delimiter and the 8-byte header: seq_num and len little-endian,
// type, and subtype (the result byte in a response).
inline Bytes head(uint32_t seq, uint16_t len, unsigned char type, unsigned char subtype,
                  unsigned char opening = 0x7e) {
    return {opening,
            static_cast<unsigned char>(seq),
            static_cast<unsigned char>(seq >> 8),
            static_cast<unsigned char>(seq >> 16),
            static_cast<unsigned char>(seq >> 24),
            static_cast<unsigned char>(len),
            static_cast<unsigned char>(len >> 8),
            type,
            subtype};
}

inline Bytes join(const std::vector<Bytes> &parts) {
    Bytes all;
    for (const Bytes &p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

} // namespace frame_test
