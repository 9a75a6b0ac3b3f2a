// lib_trelmoor_c/trm_merge_sort.h: a stable sort of an array of fixed-size elements, for
// callers that need equal elements to keep their input order (a plain quicksort does not).
#pragma once
#include <stdint.h>

// Above 0 when `a` belongs after `b`; equal elements compare 0.
typedef int (*trm_merge_sort_compare_fn)(const void *a, const void *b);

// Sorts in place with one scratch allocation of count × size bytes; fewer than two elements
// are left alone and allocate nothing.
void trm_merge_sort(void *base, uint64_t count, uint64_t size, trm_merge_sort_compare_fn compare);
