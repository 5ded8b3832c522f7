// A PTX module decoded once for execution: entries with their instructions, operands resolved to
// register slots, symbols and label targets, so that running an instruction needs no string work.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "opcodes.h"

namespace zemu {

enum class Type : uint8_t { None, B8, B16, B32, B64, U8, U16, U32, U64, S8, S16, S32, S64, F16, BF16, F32, F64, Pred, F16x2, BF16x2, E4M3x2 };

int type_bytes(Type t);
bool type_signed(Type t);
bool type_float(Type t);

enum class Space : uint8_t { Generic, Global, Shared, Local, Param, Const };

enum class Op : uint8_t {
#define ZEMU_ENUMERATOR(name, mnemonic, executor, issue, operand0) name,
  ZEMU_OPERATIONS(ZEMU_ENUMERATOR)
#undef ZEMU_ENUMERATOR
};

enum Cmp : uint8_t { kEq, kNe, kLt, kLe, kGt, kGe, kEqu, kNeu, kLtu, kLeu, kGtu, kGeu, kNum, kNan };
enum Round : uint8_t { kRoundDefault, kRn, kRz, kRm, kRp, kRni, kRzi, kRmi, kRpi };
enum Shfl_mode : uint8_t { kShflUp, kShflDown, kShflBfly, kShflIdx };
enum Special : uint8_t { kTidX, kTidY, kTidZ, kNtidX, kNtidY, kNtidZ, kCtaidX, kCtaidY, kCtaidZ, kNctaidX, kNctaidY, kNctaidZ, kLaneid, kWarpid,
                         kEnvreg1, kEnvreg2, kClusterCtarank };
// Memory-ordering semantics of a load, store or atomic (.relaxed, .acquire, .release; none is weak).
enum Semantics : uint8_t { kWeak, kRelaxed, kAcquire, kRelease };

struct Operand {
  enum Kind : uint8_t { None, Reg, Imm, Vec, Mem, Symbol, Label, SpecialReg, Sink };  // Sink: "_", a result dropped
  Kind kind = None;
  int32_t reg = -1;      // register slot (Reg; Mem base when >= 0)
  int32_t symbol = -1;   // Symbol; Mem base symbol when >= 0
  int32_t vec_begin = 0; // Vec: first index into Entry::vec_slots
  int32_t vec_count = 0;
  int64_t imm = 0;       // Imm bits; Mem offset; Label target; SpecialReg code
};

struct Instr {
  Op op;
  Type type = Type::None;   // the operation type (destination type of cvt)
  Type type2 = Type::None;  // cvt source type
  Space space = Space::Generic;
  Cmp cmp = kEq;
  Round round = kRoundDefault;
  Shfl_mode shfl = kShflIdx;
  bool ftz = false, sat = false, approx = false, uni = false, trans = false;
  bool vote_all = false;     // vote.sync.all (else .any)
  bool vote_ballot = false;  // vote.sync.ballot.b32
  bool noinc = false;        // cp.async.mbarrier.arrive.noinc
  Semantics sem = kWeak;
  uint8_t vec = 1;           // .v2/.v4 of ld/st; matrices of ldmatrix/stmatrix
  uint16_t shape_n = 0;      // wgmma N
  int32_t pred = -1;         // guard predicate slot
  bool pred_negated = false;
  uint8_t nops = 0;
  Operand ops[8];
  int line = 0;              // PTX source line
  int shared_site = -1;      // dense index of shared-memory access sites, for the bank counter
};

// Parameter-space addresses at and above this are the per-thread call parameters (vprintf's).
constexpr uint64_t kCallParamBase = 1u << 20;

struct Symbol {
  std::string name;
  Space space;
  uint64_t address = 0;  // state-space address (shared, local, param offsets) or host address (global)
  uint64_t size = 0;
  int align = 1;
  bool external_shared = false;  // the dynamic shared array
};

struct Entry {
  std::string name;
  std::vector<Instr> code;
  std::vector<int32_t> vec_slots;
  std::vector<Symbol> symbols;  // entry-local: params, shared and local arrays, call parameters
  int num_slots = 0;
  uint64_t param_bytes = 0;
  uint64_t static_shared_bytes = 0;
  uint64_t local_bytes = 0;
  uint64_t call_param_bytes = 0;
  int num_shared_sites = 0;
  std::vector<std::string> slot_names;
  std::vector<Type> slot_types;
};

struct Module {
  std::string path;
  std::vector<Entry> entries;
  std::map<std::string, int> entry_index;
  std::vector<std::vector<uint8_t>> global_data;  // storage of .global variables (stable addresses)
  std::vector<Symbol> globals;
};

// Parses PTX text; throws std::runtime_error naming the line for anything outside the supported subset.
void parse_ptx(const std::string& text, const std::string& path, Module& module);

}  // namespace zemu
