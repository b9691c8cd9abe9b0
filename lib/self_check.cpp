// Start-up self-check: the library relies on its load and store helpers
// (bits.h) reading and writing 16-, 32- and 64-bit words in little-endian
// order at any address, aligned or not, whatever the processor's own byte
// order, and on its own leading- and trailing-zero counts (the encoders find
// the first differing byte of two words by a trailing-zero count). This
// proves all of it on the running machine before the module hands out any
// routine.
#include "bits.h"
#include "rux.h"

namespace {

// Kept out of line, so that the compiler cannot see which addresses the
// loads below use and fold them into constants: they happen at run time.
[[gnu::noinline]] uint8_t *offset_pointer(uint8_t *base, int offset) {
    asm volatile("" : "+r"(base));
    return base + offset;
}

void zero(uint8_t *buf) {
    for (int i = 0; i < 16; ++i) reinterpret_cast<volatile uint8_t *>(buf)[i] = 0;
}

bool check_byte_order(uint8_t *buf) {
    zero(buf);
    uint8_t *p = offset_pointer(buf, 0);
    if (*p != 0) return false;
    buf[0] = 0x80;
    return rux::load64(p) == 0x80;
}

bool check_load16(uint8_t *buf) {
    zero(buf);
    buf[0] = 1;
    buf[3] = 2;
    const uint8_t *p = offset_pointer(buf, 1);
    if (rux::load16(p) != 0) return false;
    buf[1] = 0x80;
    if (rux::load16(p) != 0x0080) return false;
    buf[2] = 0x81;
    return rux::load16(p) == 0x8180;
}

bool check_load32(uint8_t *buf) {
    zero(buf);
    buf[0] = 3;
    buf[5] = 4;
    const uint8_t *p = offset_pointer(buf, 1);
    if (rux::load32(p) != 0) return false;
    buf[1] = 0x80;
    if (rux::load32(p) != 0x00000080u) return false;
    buf[2] = 0x81;
    buf[3] = 0x82;
    buf[4] = 0x83;
    return rux::load32(p) == 0x83828180u;
}

bool check_load64(uint8_t *buf) {
    zero(buf);
    const uint8_t *p = offset_pointer(buf, 1);
    if (rux::load64(p) != 0) return false;
    buf[1] = 0x80;
    return rux::load64(p) == 0x80;
}

// Each store at offset 1 writes its word's bytes lowest first and leaves the
// bytes on either side as they were.
bool check_stores(uint8_t *buf) {
    zero(buf);
    uint8_t *p = offset_pointer(buf, 1);
    rux::store16(p, 0x8180);
    if (buf[0] != 0 || buf[1] != 0x80 || buf[2] != 0x81 || buf[3] != 0) return false;
    rux::store32(p, 0x83828180u);
    if (buf[1] != 0x80 || buf[2] != 0x81 || buf[3] != 0x82 || buf[4] != 0x83 || buf[5] != 0)
        return false;
    rux::store64(p, 0x8786858483828180ull);
    for (int i = 0; i < 8; ++i)
        if (buf[1 + i] != 0x80 + i) return false;
    return buf[0] == 0 && buf[9] == 0;
}

// The words are laundered through a volatile so that the counts run on the
// machine rather than in the compiler.
bool check_bit_counts() {
    for (int i = 0; i < 32; ++i) {
        volatile uint32_t w = uint32_t{1} << i;
        if (rux::count_leading_zeros32(w) != 31 - i) return false;
    }
    for (int i = 0; i < 64; ++i) {
        volatile uint64_t w = uint64_t{1} << i;
        if (rux::count_leading_zeros64(w) != 63 - i) return false;
    }
    for (int i = 0; i < 32; ++i) {
        volatile uint32_t w = uint32_t{1} << i;
        if (rux::count_trailing_zeros32(w) != i) return false;
    }
    for (int i = 0; i < 64; ++i) {
        volatile uint64_t w = uint64_t{1} << i;
        if (rux::count_trailing_zeros64(w) != i) return false;
    }
    return true;
}

}  // namespace

extern "C" rux_status rux_self_check(void) {
    alignas(8) uint8_t buf[16];
    bool ok = check_byte_order(buf) && check_load16(buf) && check_load32(buf) &&
              check_load64(buf) && check_stores(buf) && check_bit_counts();
    return ok ? status_ok : status_error;
}
