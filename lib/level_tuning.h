/* How the Python module runs the encoders at its two compression levels: the
 * work area it hands the level-1 encoder and the tuning that level 9 (every
 * level but 1) passes to the best encoder. This is the module's policy, not
 * part of the library's interface (rux.h): the module, the tests, the fuzz
 * targets, the benchmarks and the platform digests include it so that they
 * all run the encoders as the module does, and the best encoder takes the
 * same chain limit when it is passed 0. Usable from C and C++ alike. */
#ifndef RUX_LEVEL_TUNING_H
#define RUX_LEVEL_TUNING_H

#include "rux.h"

/* Level 1: the module allocates this much work area for rux_encode_fast,
 * which touches only the first RUX_FAST_WORK_NEEDED bytes of it. */
enum { RUX_FAST_WORK_SIZE = 131072 };

/* Level 9: the arguments of rux_encode_best after the work area. */
enum {
    RUX_BEST_LAZY_STEPS = 2,
    RUX_BEST_CHAIN_CUT_LEN = 32,
    RUX_BEST_LAZY_LEN_LIMIT = 128,
    RUX_BEST_CHAIN_LIMIT = 2048,
    RUX_BEST_FLAGS = flag_nearer_match
};

#endif /* RUX_LEVEL_TUNING_H */
