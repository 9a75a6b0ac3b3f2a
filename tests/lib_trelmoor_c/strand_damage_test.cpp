// Strand systems over damaged files: what the damage leaves usable answers with errors, never
// with an assertion.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "lib_trelmoor_c/trm_disk_heap.h"
#include "lib_trelmoor_c/trm_strand.h"
#include "tests/lib_trelmoor_c/strand_test_util.h"

namespace {

using namespace strand_test;

// A heap whose free list is damaged opens for reading only; the system still opens, and its
// verify answers as for a part that is not open, since the heap's own verify needs it
// writable.
TEST(StrandDamage, VerifyOfAHeapOpenOnlyForReading) {
    ShmDir dir("strand-damage");
    System system(dir.files(), "damaged");
    ASSERT_EQ(system.create_and_open(), "");
    system.put(strand_test::key_of(1), user_of(1), {"first", "second"});
    ASSERT_EQ(system.close(), "");
    {
        std::fstream heap(dir.files() + "/damaged_data.dat", std::ios::in | std::ios::out | std::ios::binary);
        heap.seekp(124 + 40);   // inside the first free list's entries
        heap.put('\x55');
    }
    system.open();
    ASSERT_TRUE(trm_strand_system_is_open(system.get()));
    ASSERT_FALSE(trm_disk_heap_is_writable(system->heap));
    EXPECT_EQ(code_of(trm_strand_system_verify(system.get(), true, false, tlog())), 311);
    EXPECT_EQ(system.fetch(strand_test::key_of(1)), user_of(1) + "|firstsecond");
}

}  // namespace
