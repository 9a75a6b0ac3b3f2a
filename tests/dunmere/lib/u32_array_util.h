// tests/dunmere/lib/u32_array_util.h: an array_t of u32 numbers (cluster lists) owned by a test.
#pragma once
#include <stdint.h>

#include <vector>

#include "lib_trelmoor_c/array.h"

namespace dunmere_test {

class U32Array {
public:
    explicit U32Array(const std::vector<uint32_t> &numbers) {
        for (uint32_t n : numbers) array_append(array_, &n);
    }
    ~U32Array() { array_destroy(array_); }
    U32Array(const U32Array &) = delete;
    U32Array &operator=(const U32Array &) = delete;
    const array_t *get() const { return array_; }

private:
    array_t *array_ = array_create(sizeof(uint32_t));
};

}  // namespace dunmere_test
