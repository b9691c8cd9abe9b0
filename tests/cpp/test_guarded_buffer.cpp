// The guard pages that the other tests rely on to catch stray reads and
// writes: the bytes of a buffer are usable, the byte past its end and (for a
// whole number of pages) the byte before its start fault.
#include <gtest/gtest.h>

#include <cstdint>

#include "guarded_buffer.h"

namespace {

uint8_t read_at(const uint8_t *p) { return *static_cast<const volatile uint8_t *>(p); }

TEST(GuardedBuffer, EveryByteIsUsableAndFilled) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{4095}, GuardedBuffer::page_size() + 1}) {
        GuardedBuffer b(n);
        ASSERT_NE(b.data(), nullptr);
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(read_at(b.data() + i), GuardedBuffer::FILL) << n;
    }
    const uint8_t bytes[3] = {1, 2, 3};
    GuardedBuffer copy(bytes, 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read_at(copy.data() + i), bytes[i]);
}

TEST(GuardedBufferDeathTest, AccessOutsideFaults) {
    const size_t page = GuardedBuffer::page_size();
    EXPECT_DEATH(
        {
            GuardedBuffer b(10);
            read_at(b.data() + 10);
        },
        "");
    EXPECT_DEATH(
        {
            GuardedBuffer b(page);
            read_at(b.data() - 1);
        },
        "");
    EXPECT_DEATH(
        {
            GuardedBuffer b(3);
            *static_cast<volatile uint8_t *>(b.data() + 3) = 0;
        },
        "");
}

}  // namespace
