// The memory model's checks: bounds, alignment, freed memory, definedness per byte and per vector
// element, and races per byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "probe.h"

namespace {

using namespace zemu_test;

const Check_case kMemoryChecks[] = {
    {"global_out_of_bounds", 1, "ld.global.u32 %r3, [%rd1+256];\n", "ld.global.u32 %r3, [%rd1+252];\n",
     "out-of-bounds global access"},
    {"prefetch_out_of_bounds", 1, "prefetch.global.L2 [%rd1+256];\n", "prefetch.global.L2 [%rd1+255];\n",
     "out-of-bounds global access of 1 bytes, 0 bytes past the end of 'buffer'"},
    {"global_misaligned", 1, "ld.global.u32 %r3, [%rd1+2];\n", "ld.global.u32 %r3, [%rd1+4];\n",
     "misaligned global access"},
    {"shared_out_of_bounds", 1,
     "mov.u32 %r3, 0;\nst.shared.u32 [%r2+4096], %r3;\n", "mov.u32 %r3, 0;\nst.shared.u32 [%r2+4092], %r3;\n",
     "out-of-bounds shared access"},
    {"shared_misaligned", 1, "mov.u32 %r3, 0;\nst.shared.u32 [%r2+6], %r3;\n",
     "mov.u32 %r3, 0;\nst.shared.u32 [%r2+8], %r3;\n", "misaligned shared access"},
    {"local_out_of_bounds", 1, "mov.u64 %rd3, depot;\nmov.u32 %r3, 0;\nst.local.u32 [%rd3+8], %r3;\n",
     "mov.u64 %rd3, depot;\nmov.u32 %r3, 0;\nst.local.u32 [%rd3+4], %r3;\n", "out-of-bounds local access",
     ".local .align 4 .b8 depot[8];\n"},
    {"unwritten_value_to_global", 1,
     "ld.shared.u32 %r3, [%r2];\nst.global.u32 [%rd1], %r3;\n",
     "mov.u32 %r4, 7;\nst.shared.u32 [%r2], %r4;\nbar.sync 0;\nld.shared.u32 %r3, [%r2];\nst.global.u32 [%rd1], %r3;\n",
     "value derived from memory nobody wrote is stored to global memory"},
    // Definedness is per element of a vector access: the written element of a pair is clean.
    {"unwritten_element_of_a_vector_to_global", 1,
     "mov.u32 %r3, 7;\nld.shared.u32 %r4, [%r2+64];\nst.shared.v2.u32 [%r2], {%r3, %r4};\nbar.sync 0;\n"
     "ld.shared.v2.u32 {%r5, %r6}, [%r2];\nst.global.u32 [%rd1], %r6;\n",
     "mov.u32 %r3, 7;\nld.shared.u32 %r4, [%r2+64];\nst.shared.v2.u32 [%r2], {%r3, %r4};\nbar.sync 0;\n"
     "ld.shared.v2.u32 {%r5, %r6}, [%r2];\nst.global.u32 [%rd1], %r5;\n",
     "value derived from memory nobody wrote is stored to global memory"},
    {"unwritten_value_as_address", 1,
     "ld.shared.u32 %r3, [%r2];\nld.shared.u32 %r4, [%r3];\n",
     "mov.u32 %r4, 0;\nst.shared.u32 [%r2], %r4;\nbar.sync 0;\nld.shared.u32 %r3, [%r2];\nadd.s32 %r3, %r3, %r2;\nld.shared.u32 %r4, [%r3];\n",
     "address computed from a value nobody wrote"},
    {"race_without_barrier", 64,
     "setp.ne.s32 %p1, %r1, 0;\n@%p1 bra SKIP;\nmov.u32 %r3, 1;\nst.shared.u32 [%r2], %r3;\nSKIP:\n"
     "setp.ne.s32 %p2, %r1, 32;\n@%p2 bra DONE;\nld.shared.u32 %r4, [%r2];\nDONE:\n",
     "setp.ne.s32 %p1, %r1, 0;\n@%p1 bra SKIP;\nmov.u32 %r3, 1;\nst.shared.u32 [%r2], %r3;\nSKIP:\nbar.sync 0;\n"
     "setp.ne.s32 %p2, %r1, 32;\n@%p2 bra DONE;\nld.shared.u32 %r4, [%r2];\nDONE:\n",
     "shared-memory race: read after an unordered write by thread 0"},
    // Races are per byte: threads 0 and 1 storing one byte race, storing adjacent bytes do not.
    {"byte_stores_race", 2,
     "mov.u16 %rs1, 7;\nst.shared.u8 [%r2], %rs1;\n",
     "mov.u16 %rs1, 7;\nadd.s32 %r3, %r2, %r1;\nst.shared.u8 [%r3], %rs1;\n",
     "shared-memory race: write after an unordered write by thread"},
};

ZEMU_CHECK_SUITE(MemoryCheck, kMemoryChecks);

TEST(EmulatorCheckTest, AccessToFreedMemory) {
  const Probe_run r = run("ld.global.u32 %r3, [%rd1];\n", 32, "", true);
  ASSERT_EQ(r.report.errors.size(), 1u);
  EXPECT_NE(r.report.errors[0].find("access to freed global memory"), std::string::npos) << r.report.errors[0];
  EXPECT_NE(r.report.errors[0].find("address 0x"), std::string::npos) << r.report.errors[0];
}

// An address past an allocation is named by the allocation and how far past its end it lies.
TEST(EmulatorReports, OutOfBoundsNamesTheAllocationAndTheDistance) {
  const Probe_run r = run("ld.global.u32 %r3, [%rd1+260];\n", 1);
  ASSERT_EQ(r.report.errors.size(), 1u);
  EXPECT_NE(r.report.errors[0].find("out-of-bounds global access of 4 bytes, 4 bytes past the end of 'buffer' (256 bytes)"),
            std::string::npos)
      << r.report.errors[0];
}

// Requested bytes count every read; unique bytes count each byte once: 32 lanes reading one word.
TEST(EmulatorCounters, UniqueBytesBesideRequestedOnes) {
  const Probe_run r = run("ld.global.u32 %r3, [%rd1+8];\nld.global.u32 %r4, [%rd1+8];\n", 32);
  ASSERT_TRUE(r.report.errors.empty()) << r.report.errors[0];
  EXPECT_EQ(r.report.counters.bytes_read.at("buffer"), 2u * 32 * 4);
  EXPECT_EQ(r.report.counters.unique_bytes_read.at("buffer"), 4u);
}

}  // namespace
