// The operations the emulator executes, one row each: the Op enumerator, the PTX mnemonic the
// parser maps to it directly ("" where the parser decides from the modifiers: mul and mad forms,
// cvta, bar, cp.async, fence, wgmma, setmaxnreg, call), and the Block_runner member that executes it for one
// thread. Adding an instruction is a row here and, where no executor fits, a member function.
#pragma once

#define ZEMU_OPERATIONS(X) \
  X(Mov,              "mov",      exec_move)             \
  X(Add,              "add",      exec_arithmetic)       \
  X(Sub,              "sub",      exec_arithmetic)       \
  X(Mul,              "",         exec_arithmetic)       \
  X(MulWide,          "",         exec_arithmetic)       \
  X(MulHi,            "",         exec_arithmetic)       \
  X(Mad,              "",         exec_arithmetic)       \
  X(MadHi,            "",         exec_arithmetic)       \
  X(MadWide,          "",         exec_arithmetic)       \
  X(Div,              "div",      exec_arithmetic)       \
  X(Rem,              "rem",      exec_arithmetic)       \
  X(And,              "and",      exec_arithmetic)       \
  X(Or,               "or",       exec_arithmetic)       \
  X(Xor,              "xor",      exec_arithmetic)       \
  X(Not,              "not",      exec_arithmetic)       \
  X(Shl,              "shl",      exec_arithmetic)       \
  X(Shr,              "shr",      exec_arithmetic)       \
  X(Prmt,             "prmt",     exec_arithmetic)       \
  X(Bfi,              "bfi",      exec_bit_field_insert) \
  X(Neg,              "neg",      exec_arithmetic)       \
  X(Abs,              "abs",      exec_arithmetic)       \
  X(Min,              "min",      exec_arithmetic)       \
  X(Max,              "max",      exec_arithmetic)       \
  X(Fma,              "fma",      exec_arithmetic)       \
  X(Ex2,              "ex2",      exec_arithmetic)       \
  X(Lg2,              "lg2",      exec_arithmetic)       \
  X(Rcp,              "rcp",      exec_arithmetic)       \
  X(Setp,             "setp",     exec_compare)          \
  X(Selp,             "selp",     exec_select)           \
  X(Cvt,              "cvt",      exec_convert)          \
  X(Cvta,             "",         exec_convert_address)  \
  X(CvtaTo,           "",         exec_convert_address)  \
  X(Ld,               "ld",       exec_load_store)       \
  X(Prefetch,         "prefetch", exec_prefetch)         \
  X(St,               "st",       exec_load_store)       \
  X(Bra,              "bra",      exec_branch)           \
  X(Ret,              "ret",      exec_exit)             \
  X(Exit,             "exit",     exec_exit)             \
  X(Trap,             "trap",     exec_trap)             \
  X(Membar,           "membar",   exec_nothing)          \
  X(FenceProxyAsync,  "",         exec_proxy_fence)      \
  X(BarSync,          "",         exec_barrier)          \
  X(BarArrive,        "",         exec_barrier)          \
  X(CpAsync,          "",         exec_cp_async)         \
  X(CpAsyncCommit,    "",         exec_cp_async_commit)  \
  X(CpAsyncWaitAll,   "",         exec_cp_async_wait)    \
  X(CpAsyncWaitGroup, "",         exec_cp_async_wait)    \
  X(Shfl,             "shfl",     exec_collective)       \
  X(Vote,             "vote",     exec_collective)       \
  X(BarWarpSync,      "",         exec_collective)       \
  X(Stmatrix,         "stmatrix", exec_collective)       \
  X(Ldmatrix,         "ldmatrix", exec_collective)       \
  X(WgmmaFence,       "",         exec_collective)       \
  X(WgmmaCommit,      "",         exec_collective)       \
  X(WgmmaWait,        "",         exec_collective)       \
  X(WgmmaMma,         "",         exec_collective)       \
  X(SetmaxnregInc,    "",         exec_collective)       \
  X(SetmaxnregDec,    "",         exec_collective)       \
  X(CallVprintf,      "",         exec_vprintf)         
