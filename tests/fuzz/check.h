// SPDX-License-Identifier: GPL-2.0-or-later
// What a fuzzer asserts: a property that fails aborts, and libFuzzer keeps
// the input that broke it.
#ifndef VELMORA_FUZZ_CHECK_H
#define VELMORA_FUZZ_CHECK_H

#include <cstdlib>

#define CHECK(cond)  \
    do {             \
        if (!(cond)) \
            abort(); \
    } while (0)

#endif
