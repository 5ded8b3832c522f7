// mbarrier objects, elect.sync and mapa: their semantics and the checks that guard them.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "probe.h"

namespace {

using namespace zemu_test;

// Thread 0 initialises the object at `tile` with `count` expected arrivals; the barrier after it
// orders the init before every later use.
std::string init_by_thread_0(const std::string& count, bool barrier = true) {
  return "setp.ne.s32 %p1, %r1, 0;\n@%p1 bra INITIALISED;\nmov.u32 %r3, " + count +
         ";\nmbarrier.init.shared::cta.b64 [%r2], %r3;\nfence.mbarrier_init.release.cluster;\nINITIALISED:\n" +
         (barrier ? "bar.sync 0;\n" : "");
}

const std::string kArrive = "mbarrier.arrive.shared::cta.b64 _, [%r2];\n";
// Waits for the phase of parity %r5 (0: the first phase) to complete.
const std::string kWaitFirstPhase =
    "mov.u32 %r5, 0;\nWAIT:\nmbarrier.try_wait.parity.shared::cta.b64 %p2, [%r2], %r5;\n@!%p2 bra WAIT;\n";
// Warp 0 produces: each lane writes its word of the tile past the object; warp 1 consumes.
const std::string kProducerOrConsumer = "setp.ge.u32 %p3, %r1, 32;\n@%p3 bra CONSUMER;\n";
const std::string kProducerWrites =
    "shl.b32 %r6, %r1, 2;\nadd.s32 %r7, %r2, 256;\nadd.s32 %r7, %r7, %r6;\nst.shared.u32 [%r7], %r1;\n";
const std::string kConsumerReads =
    "sub.s32 %r8, %r1, 32;\nshl.b32 %r6, %r8, 2;\nadd.s32 %r7, %r2, 256;\nadd.s32 %r7, %r7, %r6;\n"
    "ld.shared.u32 %r9, [%r7];\n";
// The producer's copies: 16 bytes per lane from the global buffer into the tile past the object.
const std::string kProducerCopies =
    "shl.b32 %r6, %r1, 4;\nadd.s32 %r7, %r2, 1024;\nadd.s32 %r7, %r7, %r6;\n"
    "cp.async.cg.shared.global [%r7], [%rd1], 16;\n";
const std::string kConsumerReadsCopies =
    "sub.s32 %r8, %r1, 32;\nshl.b32 %r6, %r8, 4;\nadd.s32 %r7, %r2, 1024;\nadd.s32 %r7, %r7, %r6;\n"
    "ld.shared.u32 %r9, [%r7];\n";

const std::string kSoundArrive = init_by_thread_0("32") + kArrive;

// The table holds C strings: the kernels built here live as long as the test program.
const char* kept(std::string text) {
  static std::deque<std::string> texts;
  return texts.emplace_back(std::move(text)).c_str();
}

const Check_case kMbarrierChecks[] = {
    {"mbarrier_used_before_init", 32, kArrive.c_str(), kSoundArrive.c_str(), "mbarrier used before mbarrier.init"},
    {"init_not_ordered_before_the_use", 32, kept(init_by_thread_0("32", false) + kArrive), kSoundArrive.c_str(),
     "a barrier after the init is missing"},
    {"plain_load_of_the_object", 32, kept(kSoundArrive + "ld.shared.u32 %r4, [%r2];\n"), kSoundArrive.c_str(),
     "mbarrier object accessed by an instruction other than the mbarrier ones"},
    {"init_count_of_zero", 32, kept(init_by_thread_0("0") + kArrive), kSoundArrive.c_str(),
     "mbarrier.init count 0 outside 1..2^20-1"},
    {"misaligned_object", 32,
     kept("add.s32 %r2, %r2, 4;\n" + init_by_thread_0("1")), kept("add.s32 %r2, %r2, 8;\n" + init_by_thread_0("1")),
     "misaligned mbarrier object"},
    // Only warp 0 arrives on an object that expects both warps: the wait never ends.
    {"phase_that_never_completes", 64,
     kept(init_by_thread_0("64") + "setp.ge.u32 %p3, %r1, 32;\n@%p3 bra WAITING;\n" + kArrive + "WAITING:\n" + kWaitFirstPhase),
     kept(init_by_thread_0("64") + kArrive + kWaitFirstPhase), "mbarrier try_wait on a phase that never completes"},
    // The consumer must wait for the producer's arrivals before it reads what they wrote. The
    // last thread to reach the block barrier runs on first, so the consumer's read comes first.
    {"consumer_reads_without_waiting", 64,
     kept(init_by_thread_0("32") + kProducerOrConsumer + kProducerWrites + kArrive + "bra DONE;\nCONSUMER:\n" +
      kConsumerReads + "DONE:\n"),
     kept(init_by_thread_0("32") + kProducerOrConsumer + kProducerWrites + kArrive + "bra DONE;\nCONSUMER:\n" +
      kWaitFirstPhase + kConsumerReads + "DONE:\n"),
     "shared-memory race: write after an unordered read by thread 63"},
    // Copies tracked by the object: visible to the consumer once the phase completes, not before.
    {"consumer_reads_copies_without_waiting", 64,
     kept(init_by_thread_0("32") + kProducerOrConsumer + kProducerCopies +
      "cp.async.mbarrier.arrive.noinc.shared::cta.b64 [%r2];\nbra DONE;\nCONSUMER:\n" + kConsumerReadsCopies + "DONE:\n"),
     kept(init_by_thread_0("32") + kProducerOrConsumer + kProducerCopies +
      "cp.async.mbarrier.arrive.noinc.shared::cta.b64 [%r2];\nbra DONE;\nCONSUMER:\n" + kWaitFirstPhase +
      kConsumerReadsCopies + "DONE:\n"),
     "shared-memory race: write after an unordered read by thread 63"},
    // Without .noinc the copies' arrive adds to the count it takes away: the producers must still
    // arrive themselves.
    {"copies_arrive_without_noinc_and_no_arrival", 32,
     kept(init_by_thread_0("32") + kProducerCopies + "cp.async.mbarrier.arrive.shared::cta.b64 [%r2];\n" + kWaitFirstPhase),
     kept(init_by_thread_0("32") + kProducerCopies + "cp.async.mbarrier.arrive.shared::cta.b64 [%r2];\n" + kArrive +
      kWaitFirstPhase),
     "mbarrier try_wait on a phase that never completes"},
    {"mapa_to_another_cta", 32, "mov.u32 %r3, 1;\nmapa.shared::cluster.u32 %r4, %r2, %r3;\n",
     "mov.u32 %r3, 0;\nmapa.shared::cluster.u32 %r4, %r2, %r3;\n", "mapa to CTA rank 1 of a cluster of 1"},
    {"elect_mask_names_an_exited_lane", 32,
     "setp.lt.u32 %p1, %r1, 16;\n@%p1 bra ELECT;\nexit;\nELECT:\nmov.u32 %r3, -1;\nelect.sync %r4|%p2, %r3;\n",
     "setp.lt.u32 %p1, %r1, 16;\n@%p1 bra ELECT;\nexit;\nELECT:\nmov.u32 %r3, 65535;\nelect.sync %r4|%p2, %r3;\n",
     "elect.sync mask names an exited lane"},
};

ZEMU_CHECK_SUITE(MbarrierCheck, kMbarrierChecks);

// Three phases of an object that expects two warps: each wait returns once both have arrived in
// that phase, and a wait on the parity of the phase before the first (1) returns at once.
TEST(EmulatorSemantics, MbarrierPhasesAlternateParity) {
  const std::string body = init_by_thread_0("64") +
                           "mov.u32 %r5, 1;\nmbarrier.try_wait.parity.shared::cta.b64 %p2, [%r2], %r5;\n"
                           "selp.u32 %r10, 1, 0, %p2;\n"
                           "mov.u32 %r11, 0;\nmov.u32 %r5, 0;\n"
                           "LOOP:\nmbarrier.arrive.shared::cta.b64 %rd5, [%r2];\n"
                           "WAIT:\nmbarrier.try_wait.parity.shared::cta.b64 %p2, [%r2], %r5;\n@!%p2 bra WAIT;\n"
                           "xor.b32 %r5, %r5, 1;\nadd.s32 %r11, %r11, 1;\nsetp.lt.u32 %p4, %r11, 3;\n@%p4 bra LOOP;\n"
                           "cvt.u32.u64 %r12, %rd5;\nmad.lo.s32 %r13, %r12, 16, %r10;\n" +
                           store_per_thread("%r13");
  const Probe_run r = run(body, 64);
  ASSERT_TRUE(r.report.errors.empty()) << r.report.errors.at(0);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(stored_word(r, i), 2u * 16 + 1) << i;  // last arrive in phase 2; parity 1 passed
}

// elect.sync picks the lowest lane of its member mask, tells every member its lane, and sets the
// predicate in the leader only.
TEST(EmulatorSemantics, ElectPicksTheLowestMemberLane) {
  const Probe_run r = run("setp.lt.u32 %p1, %r1, 4;\n@%p1 bra DONE;\nmov.u32 %r3, -16;\nelect.sync %r4|%p2, %r3;\n"
                          "selp.u32 %r5, 100, 0, %p2;\nadd.s32 %r6, %r4, %r5;\n" + store_per_thread("%r6") + "DONE:\n",
                          32);
  ASSERT_TRUE(r.report.errors.empty()) << r.report.errors.at(0);
  EXPECT_EQ(stored_word(r, 4), 104u);
  for (int lane = 5; lane < 32; ++lane) EXPECT_EQ(stored_word(r, lane), 4u) << lane;
}

}  // namespace
