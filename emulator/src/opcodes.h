// The operations the emulator executes, one row each: the Op enumerator; the PTX mnemonic the
// parser maps to it directly ("" where the parser decides from the modifiers: mul and mad forms,
// cvta, bar, cp.async, fence, wgmma, setmaxnreg, call, mbarrier, atom); the Block_runner member that executes it
// for one thread; the unit a timing model issues it to (a class of timing/warp_trace.h's
// Instruction_class, or ByType: Float for f32/f64, else Integer; LoadBySpace / StoreBySpace: by
// the state space of its memory operand); and whether operand 0 is a destination it writes (Dest)
// or not (NoDest: stores, branches, barriers, fences, waits, and operations without operands).
// Adding an instruction is a row here and, where no executor fits, a member function.
#pragma once

#define ZEMU_OPERATIONS(X) \
  X(Mov,              "mov",      exec_move,              Move,           Dest)   \
  X(Add,              "add",      exec_arithmetic,        ByType,         Dest)   \
  X(Sub,              "sub",      exec_arithmetic,        ByType,         Dest)   \
  X(Mul,              "",         exec_arithmetic,        ByType,         Dest)   \
  X(MulWide,          "",         exec_arithmetic,        ByType,         Dest)   \
  X(MulHi,            "",         exec_arithmetic,        ByType,         Dest)   \
  X(Mad,              "",         exec_arithmetic,        ByType,         Dest)   \
  X(MadHi,            "",         exec_arithmetic,        ByType,         Dest)   \
  X(MadWide,          "",         exec_arithmetic,        ByType,         Dest)   \
  X(Div,              "div",      exec_arithmetic,        ByType,         Dest)   \
  X(Rem,              "rem",      exec_arithmetic,        ByType,         Dest)   \
  X(And,              "and",      exec_arithmetic,        ByType,         Dest)   \
  X(Or,               "or",       exec_arithmetic,        ByType,         Dest)   \
  X(Xor,              "xor",      exec_arithmetic,        ByType,         Dest)   \
  X(Not,              "not",      exec_arithmetic,        ByType,         Dest)   \
  X(Shl,              "shl",      exec_arithmetic,        ByType,         Dest)   \
  X(Shr,              "shr",      exec_arithmetic,        ByType,         Dest)   \
  X(Prmt,             "prmt",     exec_arithmetic,        ByType,         Dest)   \
  X(Bfi,              "bfi",      exec_bit_field_insert,  ByType,         Dest)   \
  X(Neg,              "neg",      exec_arithmetic,        ByType,         Dest)   \
  X(Abs,              "abs",      exec_arithmetic,        ByType,         Dest)   \
  X(Min,              "min",      exec_arithmetic,        ByType,         Dest)   \
  X(Max,              "max",      exec_arithmetic,        ByType,         Dest)   \
  X(Fma,              "fma",      exec_arithmetic,        ByType,         Dest)   \
  X(Ex2,              "ex2",      exec_arithmetic,        Special,        Dest)   \
  X(Lg2,              "lg2",      exec_arithmetic,        Special,        Dest)   \
  X(Rcp,              "rcp",      exec_arithmetic,        Special,        Dest)   \
  X(Setp,             "setp",     exec_compare,           ByType,         Dest)   \
  X(Selp,             "selp",     exec_select,            ByType,         Dest)   \
  X(Cvt,              "cvt",      exec_convert,           Conversion,     Dest)   \
  X(Cvta,             "",         exec_convert_address,   ByType,         Dest)   \
  X(CvtaTo,           "",         exec_convert_address,   ByType,         Dest)   \
  X(Ld,               "ld",       exec_load_store,        LoadBySpace,    Dest)   \
  X(Prefetch,         "prefetch", exec_prefetch,          GlobalPrefetch, NoDest) \
  X(St,               "st",       exec_load_store,        StoreBySpace,   NoDest) \
  X(Bra,              "bra",      exec_branch,            Branch,         NoDest) \
  X(Ret,              "ret",      exec_exit,              Branch,         NoDest) \
  X(Exit,             "exit",     exec_exit,              Branch,         NoDest) \
  X(Trap,             "trap",     exec_trap,              Branch,         NoDest) \
  X(Membar,           "membar",   exec_nothing,           Fence,          NoDest) \
  X(FenceProxyAsync,  "",         exec_proxy_fence,       Fence,          NoDest) \
  X(BarSync,          "",         exec_barrier,           Barrier,        NoDest) \
  X(BarArrive,        "",         exec_barrier,           Barrier,        NoDest) \
  X(CpAsync,          "",         exec_cp_async,          AsyncCopy,      NoDest) \
  X(CpAsyncCommit,    "",         exec_cp_async_commit,   AsyncCommit,    NoDest) \
  X(CpAsyncWaitAll,   "",         exec_cp_async_wait,     AsyncWait,      NoDest) \
  X(CpAsyncWaitGroup, "",         exec_cp_async_wait,     AsyncWait,      NoDest) \
  X(Shfl,             "shfl",     exec_collective,        Shuffle,        Dest)   \
  X(Vote,             "vote",     exec_collective,        Shuffle,        Dest)   \
  X(BarWarpSync,      "",         exec_collective,        Shuffle,        NoDest) \
  X(Stmatrix,         "stmatrix", exec_collective,        MatrixCopy,     NoDest) \
  X(Ldmatrix,         "ldmatrix", exec_collective,        MatrixCopy,     Dest)   \
  X(WgmmaFence,       "",         exec_collective,        WgmmaFence,     NoDest) \
  X(WgmmaCommit,      "",         exec_collective,        WgmmaCommit,    NoDest) \
  X(WgmmaWait,        "",         exec_collective,        WgmmaWait,      NoDest) \
  X(WgmmaMma,         "",         exec_collective,        WgmmaMma,       Dest)   \
  X(SetmaxnregInc,    "",         exec_collective,        ByType,         NoDest) \
  X(SetmaxnregDec,    "",         exec_collective,        ByType,         NoDest) \
  X(CallVprintf,      "",         exec_vprintf,           Printf,         Dest)   \
  X(MbarrierInit,     "",         exec_mbarrier,          Mbarrier,        NoDest) \
  X(MbarrierArrive,   "",         exec_mbarrier,          Mbarrier,        Dest)   \
  X(MbarrierTryWait,  "",         exec_mbarrier,          Mbarrier,        Dest)   \
  X(CpAsyncMbarrierArrive, "",    exec_cp_async_mbarrier_arrive, AsyncCommit, NoDest) \
  X(FenceMbarrierInit, "",        exec_nothing,           Fence,          NoDest) \
  X(Elect,            "elect",    exec_collective,        Shuffle,        Dest)   \
  X(Mapa,             "mapa",     exec_map_shared_cluster, Integer,       Dest)   \
  X(Atom,             "",         exec_atomic,            LoadBySpace,    Dest)  
