// Instruction sequences of the wgmma probes.
#pragma once

// A wgmma m64n8k16 of the warpgroup over `tile` (A at 0, B at 2048, no swizzle), accumulating
// into %f1..%f4, then %f1 stored to buffer[tid].
#define MMA_DESCRIPTORS \
  "	shr.u32 	%r10, %r2, 4;\n" \
  "	cvt.u64.u32 	%rd10, %r10;\n" \
  "	or.b64 	%rd11, %rd10, 68720001024;\n"  /* LBO 128, SBO 256 */ \
  "	add.s64 	%rd12, %rd11, 128;\n"          /* B 2048 bytes further */
#define MMA_ASYNC \
  "	setp.ne.b32 	%p1, 0, 0;\n" \
  "	wgmma.mma_async.sync.aligned.m64n8k16.f32.bf16.bf16 {%f1, %f2, %f3, %f4}, %rd11, %rd12, %p1, 1, 1, 0, 0;\n" \
  "	wgmma.commit_group.sync.aligned;\n"
#define MMA_ISSUE "	wgmma.fence.sync.aligned;\n" MMA_ASYNC
#define MMA_WAIT "	wgmma.wait_group.sync.aligned 0;\n"
#define STORE_F1 \
  "	and.b32 	%r25, %r1, 63;\n" \
  "	mul.wide.u32 	%rd20, %r25, 4;\n" \
  "	add.s64 	%rd21, %rd1, %rd20;\n" \
  "	st.global.f32 	[%rd21], %f1;\n"
// Every thread zeroes its 32 bytes of the tile, then the writes are fenced for the async proxy
// and ordered by a barrier.
#define FILL_TILE \
  "	shl.b32 	%r20, %r1, 5;\n" \
  "	add.s32 	%r21, %r2, %r20;\n" \
  "	mov.b32 	%r22, 0;\n" \
  "	st.shared.v4.u32 	[%r21], {%r22, %r22, %r22, %r22};\n" \
  "	st.shared.v4.u32 	[%r21+16], {%r22, %r22, %r22, %r22};\n"
