// A buffer that ends right before an inaccessible page, so that touching the
// first byte past its end faults, with or without the sanitizers.
#pragma once

#include <stddef.h>

namespace board {

class GuardedBuffer {
  public:
    // `size` bytes (0 too), each set to `fill`.
    explicit GuardedBuffer(size_t size, unsigned char fill = 0x5a);
    ~GuardedBuffer();
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;

    unsigned char *data() { return data_; }
    char *chars() { return reinterpret_cast<char *>(data_); }
    [[nodiscard]] size_t size() const { return size_; }
    [[nodiscard]] int isize() const { return static_cast<int>(size_); }

  private:
    void *map_ = nullptr;
    size_t map_size_ = 0;
    unsigned char *data_ = nullptr;
    size_t size_ = 0;
};

} // namespace board
