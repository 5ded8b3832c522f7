// The emulated sm_90 device: its memory, the kernels registered with it, launches and their
// reports. The CUDA runtime calls of runtime.cpp and the tests use this interface.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ptx_module.h"
#include "zarn_mla/sm90_limits.h"

namespace zemu {

// Shared memory of the emulated device: per multiprocessor and what one block may opt in to are
// sm90_limits.h's, the kernels' own bound; here the default and the kilobyte the system reserves in
// front of every block's window.
constexpr uint64_t kDefaultSharedPerBlock = 49152;
// Multiprocessors of the emulated device unless told otherwise: an H100/H800 SXM's.
constexpr int kDefaultMultiprocessors = 132;
constexpr uint64_t kReservedShared = 1024;

struct Allocation {
  uint64_t base = 0;
  uint64_t size = 0;
  std::string name;
  uint8_t* data = nullptr;
  std::unique_ptr<uint8_t[]> storage;  // absent for the modules' own .global variables
  std::unique_ptr<uint8_t[]> defined;  // per byte: written by someone
  bool freed = false;
};

struct Counters {
  uint64_t instructions = 0;
  uint64_t shared_requests = 0;         // warp-wide shared-memory instructions
  uint64_t shared_wavefronts = 0;
  uint64_t shared_extra_wavefronts = 0;  // beyond the minimum the access width needs
  uint64_t barrier_waits = 0;
  uint64_t mma_multiply_adds = 0;
  std::map<std::string, uint64_t> wgmma_by_shape;            // per warpgroup instruction
  std::map<std::string, uint64_t> bytes_read, bytes_written;  // global memory, per allocation name
  std::map<std::string, uint64_t> unique_bytes_read, unique_bytes_written;  // distinct bytes of them
  std::map<int, uint64_t> extra_wavefronts_by_line;          // PTX line of the shared access
  void add(const Counters& o);
};

// A kernel's name as C++ writes it (the name itself where it is not a mangled one).
std::string demangled(const std::string& name);

struct Launch_report {
  std::string kernel;
  unsigned grid[3] = {1, 1, 1};
  unsigned block[3] = {1, 1, 1};
  uint64_t dynamic_shared = 0;
  Counters counters;
  std::vector<std::string> errors;  // check reports, device assertions, deadlocks
  std::vector<std::string> warnings;  // checks the configuration makes warnings: each block's first of each kind
  bool out_of_host_memory = false;  // an error is the host's memory running out, not the kernel's fault
  std::string device_output;        // what vprintf printed
  double seconds = 0;
  std::string summary() const;
};

// A memory operand as an instruction reaches it: the state space (generic addresses resolved) and
// the address, a host address for global memory and an offset in the space for the others.
struct Memory_operand {
  bool present = false;
  Space space = Space::Generic;
  uint64_t address = 0;
};

// What a consumer of the execution (a timing model, a trace) sees of every instruction a thread
// issues, before it executes.
struct Issued_instruction {
  const Entry* entry;
  const Instr* instr;
  const unsigned* grid;       // gridDim x, y, z
  const unsigned* block_dim;  // blockDim x, y, z
  const unsigned* block;      // blockIdx x, y, z
  uint32_t thread;            // in the block
  bool guarded_off;       // its guard predicate is false: it does nothing
  const uint64_t* registers;  // the thread's register slots before the instruction runs
  Memory_operand memory[2];   // its first two memory operands, in operand order (cp.async: dst, src)
  // mbarrier arrive (and cp.async.mbarrier.arrive): the phase it arrives in; try_wait: the phase
  // whose completion it waits for (-1: one before the first, complete from the start).
  int64_t mbarrier_phase = -1;
};

// One warp-wide shared-memory request: the lanes that take part, their addresses and the width.
struct Bank_request {
  int line = 0;
  int lanes = 0;
  int bytes = 0;
  uint32_t address[32];
  bool used[32];
};

// Shared-memory wavefronts a request costs, and the phases (of 128 bytes) it is served in: the
// busiest bank's distinct 4-byte words, summed over the phases.
struct Shared_cost {
  uint64_t wavefronts = 0;
  uint64_t phases = 0;
};
Shared_cost shared_cost(const Bank_request& r);
// The request of matrix `matrix` of an stmatrix or ldmatrix whose lanes' row addresses `lanes`
// holds: the 16-byte rows that lanes 8 x matrix to 8 x matrix + 7 address.
Bank_request matrix_rows(const Bank_request& lanes, int matrix);

// Called on the host thread that runs the block, for every instruction of every thread in the order
// that thread issues them; blocks run on several host threads at once. It only observes.
struct Execution_observer {
  void (*issued)(void* context, const Issued_instruction& instruction) = nullptr;
  void* context = nullptr;
};

struct Device_config {
  int multiprocessors = kDefaultMultiprocessors;
  int worker_threads = 0;  // 0: the cores this process may use
  bool checks = true;
  // For foreign kernels that rely on the hardware where the ISA leaves the behaviour undefined, these
  // are warnings of the launch (each block's first of each kind) and the run goes on:
  //  - a wgmma read of generic-proxy writes with no fence.proxy.async before it;
  //  - a shfl.sync run by lanes outside its member mask, or reading one: every lane at the shuffle
  //    takes part and may be read;
  //  - shared-memory races, in the order the emulator ran the threads (between lanes of one warp the
  //    hardware's converged execution orders them; between warps a race is the kernel's own).
  bool hardware_tolerances = false;
  Execution_observer observer;
};

struct Registered_kernel {
  std::string device_name;
  uint64_t max_dynamic_shared = kDefaultSharedPerBlock;
};

struct Device {
  std::mutex mutex;
  Device_config config;
  std::map<uint64_t, Allocation> allocations;  // live, by base address
  std::map<uint64_t, Allocation> freed;        // released ranges not yet handed out again
  std::map<const void*, Registered_kernel> kernels;  // by host stub
  std::vector<std::unique_ptr<Module>> modules;
  bool modules_loaded = false;
  std::vector<std::string> load_errors;  // PTX the emulator could not decode
  std::vector<Launch_report> launches;
  int last_error = 0;     // cudaError_t of the last runtime call that failed
  int pending_fault = 0;  // a launch failed while running; seen at the next synchronisation
  int sticky_error = 0;   // that fault once seen: every later call reports it
  uint64_t next_address = 0;

  Allocation* find(uint64_t address);  // live or freed allocation containing the address
};

Device& device();

// Loads the PTX files of the module's kernels: the directory named by ZARN_EMULATOR_PTX, else the
// one the build recorded.
void load_modules(Device& d);

// Finds an entry by its mangled name in the loaded modules.
const Entry* find_entry(Device& d, const std::string& name, const Module** module);

// Runs a grid to completion; the report is appended to the device's launches. A cooperative
// launch runs all its blocks at once, each on a host thread of its own, with a zeroed grid
// workspace for its grid barrier (cooperative_blocks_per_sm tells the most that fit).
Launch_report run_grid(Device& d, const Module& module, const Entry& entry, const unsigned grid[3],
                       const unsigned block[3], uint64_t dynamic_shared, const void* params, bool cooperative = false);

// The blocks of `entry` one multiprocessor holds at once, by threads and shared memory.
int cooperative_blocks_per_sm(const Entry& entry, unsigned block_threads, uint64_t dynamic_shared);

// Clears errors and the launch history and sets the multiprocessor count, as a fresh device.
void reset_device(int multiprocessors = kDefaultMultiprocessors);

// Allocation helpers for tests and the Python front end.
void* allocate(uint64_t bytes, const std::string& name);
void release(void* p);
// Marks bytes as written (host copies); the emulator tracks what device code reads before anyone wrote.
void mark_defined(const void* p, uint64_t bytes);

}  // namespace zemu
