/*
 * Maps whole pages plus one more that is made inaccessible, and places the buffer so that its end
 * meets that page; the destructor unmaps the range.
 */
#include "tests/support/guarded.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace board {

GuardedBuffer::GuardedBuffer(size_t size, unsigned char fill) : size_(size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t data_pages = (size + page - 1) / page;
    map_size_ = (data_pages + 1) * page;
    map_ = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map_ == MAP_FAILED) {
        map_ = nullptr;
        ADD_FAILURE() << "mmap of " << map_size_ << " bytes: " << strerror(errno);
        return;
    }
    auto *base = static_cast<unsigned char *>(map_);
    if (mprotect(base + data_pages * page, page, PROT_NONE) != 0) {
        ADD_FAILURE() << "mprotect of the guard page: " << strerror(errno);
    }
    // With 4096-byte pages, 5000 bytes take two data pages and start at offset 3192, so the start
    // is usually not page-aligned.
    data_ = base + data_pages * page - size;
    memset(data_, fill, size);
}

GuardedBuffer::~GuardedBuffer() {
    if (map_ != nullptr) {
        munmap(map_, map_size_);
    }
}

} // namespace board
