// The CUDA runtime calls that nvcc's host code and the module's launchers make, served by the
// emulated device: code compiled with `-cudart none` and linked with this library runs its kernels'
// PTX on the CPU. Launches run to completion inside the launch call; a launch that fails while
// running faults the device as a real one does: work queued after it does not run, the next
// synchronising call (a synchronize, a blocking copy, a free) reports the fault, and from then on
// every call does.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <vector>

#include <cuda_runtime_api.h>

#include "emulator.h"

namespace zemu {

// Keeps one process-wide Device and answers the host's CUDA calls from it. Registration ties a
// kernel's host stub address to its device name; launch() looks that stub up, finds the entry
// among PTX modules loaded on first need, checks the launch limits, packs the arguments and runs
// the grid before returning. Device memory is host memory with one shadow byte per data byte
// saying whether it has been written, so copies and fills are plain memory operations followed by
// mark_defined. Errors pass through three fields: last_error for refused calls, pending_fault for
// a kernel that failed while running, and sticky_error once synchronise() has exposed that fault.
Device& device() {
  static Device d;
  return d;
}

// upper_bound gives the first block starting after the address, so the one before it is the sole
// candidate in that map. Live blocks are tried first, then freed ones, so a caller must check
// freed before touching the data. A zero-byte block counts as one byte long and is still found by
// its own base address.
Allocation* Device::find(uint64_t address) {
  for (auto* map : {&allocations, &freed}) {
    auto it = map->upper_bound(address);
    if (it == map->begin()) continue;
    --it;
    if (address >= it->second.base && address < it->second.base + std::max<uint64_t>(it->second.size, 1)) return &it->second;
  }
  return nullptr;
}

void load_modules(Device& d) {
  if (d.modules_loaded) return;
  // Set before the directory is opened, so a missing directory is reported once and not retried;
  // lookups then find no entry and launches return cudaErrorNoKernelImageForDevice.
  d.modules_loaded = true;
  const char* env = std::getenv("ZARN_EMULATOR_PTX");
  const std::string dir = env ? env : ZEMU_DEFAULT_PTX_DIR;
  DIR* handle = opendir(dir.c_str());
  if (!handle) {
    std::fprintf(stderr, "zarn emulator: no PTX directory %s (set ZARN_EMULATOR_PTX)\n", dir.c_str());
    return;
  }
  std::vector<std::string> files;
  while (dirent* e = readdir(handle)) {
    const std::string n = e->d_name;
    if (n.size() > 4 && n.substr(n.size() - 4) == ".ptx") files.push_back(dir + "/" + n);
  }
  closedir(handle);
  for (const std::string& f : files) {
    std::ifstream in(f);
    std::stringstream text;
    text << in.rdbuf();
    auto m = std::make_unique<Module>();
    try {
      parse_ptx(text.str(), f, *m);
    } catch (const std::exception& e) {
      // A file that does not parse is reported and dropped whole, before its globals are
      // registered; the remaining files still load.
      std::fprintf(stderr, "zarn emulator: %s\n", e.what());
      d.load_errors.push_back(e.what());
      continue;
    }
    // Module globals become allocations so that find() resolves their addresses like those of
    // allocated blocks. Their storage stays empty because the block does not own the memory, which
    // is also how release() knows to leave them alone. Their bytes all start as defined.
    for (const Symbol& g : m->globals) {
      if (g.space != Space::Global) continue;
      Allocation a;
      a.base = g.address;
      a.size = g.size;
      a.name = g.name;
      a.data = reinterpret_cast<uint8_t*>(g.address);
      a.defined.reset(new uint8_t[std::max<uint64_t>(g.size, 1)]);
      std::memset(a.defined.get(), 1, std::max<uint64_t>(g.size, 1));
      d.allocations.emplace(a.base, std::move(a));
    }
    d.modules.push_back(std::move(m));
  }
}

// When two modules hold an entry of the same name, the one loaded first wins, and readdir sets
// that order. The returned pointers refer into a module owned by the device; modules are held by
// unique_ptr, so they stay put when the vector grows.
const Entry* find_entry(Device& d, const std::string& name, const Module** module) {
  load_modules(d);
  for (const auto& m : d.modules) {
    auto it = m->entry_index.find(name);
    if (it != m->entry_index.end()) {
      *module = m.get();
      return &m->entries[it->second];
    }
  }
  return nullptr;
}

// Clears the error state, including a sticky fault that no API call here can clear, and the launch
// reports. Allocations, loaded modules and registered kernels with their shared memory limits
// survive.
void reset_device(int multiprocessors) {
  Device& d = device();
  d.sticky_error = 0;
  d.pending_fault = 0;
  d.last_error = 0;
  d.launches.clear();
  d.config.multiprocessors = multiprocessors;
}

void* allocate(uint64_t bytes, const std::string& name) {
  Device& d = device();
  std::lock_guard<std::mutex> lock(d.mutex);
  Allocation a;
  a.size = bytes;
  a.name = name;
  // 256-byte aligned like the device allocator; one extra granule keeps zero-byte blocks distinct.
  a.storage.reset(new uint8_t[bytes + 512]);
  // Rounds up to the next multiple of 256: storage at 4097 gives (4097 + 255) / 256 * 256 = 4352.
  // That skips at most 255 of the 512 extra bytes, so at least 257 remain behind the block's end.
  a.data = reinterpret_cast<uint8_t*>((reinterpret_cast<uint64_t>(a.storage.get()) + 255) / 256 * 256);
  a.base = reinterpret_cast<uint64_t>(a.data);
  // One flag per data byte, 0 until something writes it; the extra flag keeps the array non-empty
  // for a zero-byte block.
  a.defined.reset(new uint8_t[bytes + 1]);
  std::memset(a.defined.get(), 0, bytes + 1);
  // An address handed out again is no longer a freed one.
  for (auto it = d.freed.begin(); it != d.freed.end();) {
    // Both ranges are widened by one byte so that zero-byte blocks can overlap at all: with sizes
    // 0 and 0 at the same base, the unwidened test would be false and the stale record would stay.
    const bool overlap = it->second.base < a.base + bytes + 1 && a.base < it->second.base + it->second.size + 1;
    it = overlap ? d.freed.erase(it) : std::next(it);
  }
  void* p = a.data;
  d.allocations.emplace(a.base, std::move(a));
  return p;
}

// Frees the host memory but keeps a record of base, size and name in freed, so that find() can
// still tell which block an old address belonged to. Pointers that are not the base of an
// allocated block, and module globals, are ignored without an error.
void release(void* p) {
  Device& d = device();
  std::lock_guard<std::mutex> lock(d.mutex);
  auto it = d.allocations.find(reinterpret_cast<uint64_t>(p));
  if (it == d.allocations.end() || !it->second.storage) return;
  // The fields are copied out first because the erase below destroys the allocation along with its
  // storage and flags.
  Allocation record;
  record.base = it->second.base;
  record.size = it->second.size;
  record.name = it->second.name;
  record.freed = true;
  d.allocations.erase(it);
  d.freed.emplace(record.base, std::move(record));
}

// Called on the destination of copies and fills, which may be ordinary host memory; find() then
// returns null and nothing is marked. Freed records have no flags to set.
void mark_defined(const void* p, uint64_t bytes) {
  const uint64_t address = reinterpret_cast<uint64_t>(p);
  Allocation* a = device().find(address);
  if (!a || a->freed) return;
  // Clips the range to the block's end: 20 bytes written at 4186 into a 100-byte block at 4096
  // mark 4096 + 100 - 4186 = 10 flags.
  const uint64_t n = std::min<uint64_t>(bytes, a->base + a->size - address);
  std::memset(a->defined.get() + (address - a->base), 1, n);
}

}  // namespace zemu

namespace {

using zemu::Device;
using zemu::device;

struct Call_configuration {
  dim3 grid, block;
  size_t shared;
  void* stream;
};
// A stack for each host thread, so launches prepared on different threads do not mix. Last in,
// first out also suits a kernel call whose argument expressions launch another kernel between the
// push and the pop.
thread_local std::vector<Call_configuration> configurations;

cudaError_t record(cudaError_t e) {
  // Success does not overwrite an earlier error, which stays until cudaGetLastError reads it.
  if (e != cudaSuccess) device().last_error = e;
  return e;
}
cudaError_t sticky() { return static_cast<cudaError_t>(device().sticky_error); }
// A synchronising call: a fault of earlier work becomes visible.
cudaError_t synchronise() {
  Device& d = device();
  // The fault moves from pending to sticky here, so calls that test sticky_error alone keep
  // succeeding until this has run.
  if (d.pending_fault) {
    d.sticky_error = d.pending_fault;
    d.pending_fault = 0;
  }
  return d.sticky_error ? record(sticky()) : cudaSuccess;
}

// Returns an error for a launch that is refused, but success for one that fails while running,
// whose fault is left in pending_fault. The args array holds one pointer per kernel parameter, in
// declaration order.
cudaError_t launch(const void* stub, dim3 grid, dim3 block, void** args, size_t shared, bool cooperative = false) {
  Device& d = device();
  if (d.sticky_error) return record(sticky());
  if (d.pending_fault) return cudaSuccess;  // queued behind the faulted kernel: never runs
  auto k = d.kernels.find(stub);
  if (k == d.kernels.end()) return record(cudaErrorInvalidDeviceFunction);
  const zemu::Module* module = nullptr;
  const zemu::Entry* entry = zemu::find_entry(d, k->second.device_name, &module);
  if (!entry) {
    std::fprintf(stderr, "zarn emulator: no PTX for kernel %s\n", k->second.device_name.c_str());
    return record(cudaErrorNoKernelImageForDevice);
  }
  const uint64_t threads = static_cast<uint64_t>(block.x) * block.y * block.z;
  if (grid.x == 0 || grid.y == 0 || grid.z == 0 || grid.x > 2147483647u || grid.y > 65535 || grid.z > 65535 ||
      threads == 0 || threads > 1024 || block.z > 64)
    return record(cudaErrorInvalidConfiguration);
  // The dynamic request must respect the kernel's own limit, which cudaFuncSetAttribute can
  // change, and must also fit the multiprocessor together with the reserved and static bytes.
  if (shared > k->second.max_dynamic_shared ||
      zemu::kReservedShared + entry->static_shared_bytes + shared > kSharedPerMultiprocessor)
    return record(cudaErrorInvalidValue);
  // A cooperative grid must fit on the device at once.
  if (cooperative && static_cast<uint64_t>(grid.x) * grid.y * grid.z >
                         static_cast<uint64_t>(d.config.multiprocessors) *
                             zemu::cooperative_blocks_per_sm(*entry, static_cast<unsigned>(threads), shared))
    return record(cudaErrorCooperativeLaunchTooLarge);
  // Packs the arguments into one buffer at the offsets the PTX gives them. With an 8-byte
  // parameter at 0 and a 4-byte one at 8, args[0] fills bytes 0 to 7 and args[1] bytes 8 to 11.
  // The index advances just for symbols that pass the test, so a skipped symbol does not use up an
  // argument.
  std::vector<uint8_t> params(entry->param_bytes);
  int index = 0;
  for (const zemu::Symbol& s : entry->symbols)
    if (s.space == zemu::Space::Param && s.address < zemu::kCallParamBase && s.size)
      std::memcpy(params.data() + s.address, args[index++], s.size);
  const unsigned g[3] = {grid.x, grid.y, grid.z}, b[3] = {block.x, block.y, block.z};
  zemu::Launch_report report = zemu::run_grid(d, *module, *entry, g, b, shared, params.data(), cooperative);
  if (!report.device_output.empty()) {
    std::fputs(report.device_output.c_str(), stdout);
    std::fflush(stdout);
  }
  for (const std::string& e : report.errors) std::fprintf(stderr, "zarn emulator: %s\n", e.c_str());
  // The messages are already on stderr by now; the caller learns of the fault at the next
  // synchronising call.
  if (!report.errors.empty())
    d.pending_fault = report.out_of_host_memory ? cudaErrorMemoryAllocation : cudaErrorLaunchFailure;
  d.launches.push_back(std::move(report));
  return cudaSuccess;
}

}  // namespace

extern "C" {

void** __cudaRegisterFatBinary(void*) {
  // All registrations share this one handle, which is enough because the other registration calls
  // ignore it.
  static void* handle = nullptr;
  return &handle;
}
void __cudaRegisterFatBinaryEnd(void**) {}
void __cudaUnregisterFatBinary(void**) {}
void __cudaRegisterVar(void**, char*, char*, const char*, int, size_t, int, int) {}
void __cudaRegisterFunction(void**, const char* host_fun, char* device_fun, const char*, int, uint3*, uint3*, dim3*,
                            dim3*, int*) {
  // Registration runs before main in nvcc's generated code; device() builds its static on first
  // use, so the order of static constructors does not matter. The stub's address is the key that
  // launch() later looks up.
  device().kernels[host_fun].device_name = device_fun;
}

unsigned __cudaPushCallConfiguration(dim3 grid, dim3 block, size_t shared, struct CUstream_st* stream) {
  configurations.push_back({grid, block, shared, stream});
  return 0;
}
cudaError_t __cudaPopCallConfiguration(dim3* grid, dim3* block, size_t* shared, void* stream) {
  // On this path the output parameters are left unwritten.
  if (configurations.empty()) return cudaErrorMissingConfiguration;
  const Call_configuration c = configurations.back();
  configurations.pop_back();
  *grid = c.grid;
  *block = c.block;
  *shared = c.shared;
  *static_cast<void**>(stream) = c.stream;
  return cudaSuccess;
}
// The kernel handle is the stub address itself, so the launch calls below can cast it back and
// look it up in the same table as cudaLaunchKernel.
cudaError_t __cudaGetKernel(cudaKernel_t* kernel, const void* fun) {
  *kernel = reinterpret_cast<cudaKernel_t>(const_cast<void*>(fun));
  return cudaSuccess;
}
cudaError_t __cudaLaunchKernel(cudaKernel_t kernel, dim3 grid, dim3 block, void** args, size_t shared, cudaStream_t) {
  return launch(reinterpret_cast<const void*>(kernel), grid, block, args, shared);
}
cudaError_t __cudaLaunchKernel_ptsz(cudaKernel_t kernel, dim3 grid, dim3 block, void** args, size_t shared,
                                    cudaStream_t) {
  return launch(reinterpret_cast<const void*>(kernel), grid, block, args, shared);
}
cudaError_t cudaLaunchKernel(const void* func, dim3 grid, dim3 block, void** args, size_t shared, cudaStream_t) {
  return launch(func, grid, block, args, shared);
}
cudaError_t cudaLaunchCooperativeKernel(const void* func, dim3 grid, dim3 block, void** args, size_t shared,
                                        cudaStream_t) {
  return launch(func, grid, block, args, shared, true);
}

cudaError_t cudaFuncSetAttribute(const void* func, enum cudaFuncAttribute attr, int value) {
  Device& d = device();
  if (d.sticky_error) return record(sticky());
  auto k = d.kernels.find(func);
  if (k == d.kernels.end()) return record(cudaErrorInvalidDeviceFunction);
  // Other attributes are accepted without effect, though an unregistered function has already been
  // refused above.
  if (attr != cudaFuncAttributeMaxDynamicSharedMemorySize) return cudaSuccess;
  const zemu::Module* module = nullptr;
  const zemu::Entry* entry = zemu::find_entry(d, k->second.device_name, &module);
  // A kernel without PTX counts as having no static shared memory, so the limit is still stored;
  // the launch is what reports the missing image.
  const uint64_t static_bytes = entry ? entry->static_shared_bytes : 0;
  if (value < 0 || static_cast<uint64_t>(value) + static_bytes > kMaxDynamicSharedPerBlock)
    return record(cudaErrorInvalidValue);
  k->second.max_dynamic_shared = static_cast<uint64_t>(value);
  return cudaSuccess;
}

cudaError_t cudaGetLastError(void) {
  Device& d = device();
  // A sticky fault is returned without being cleared, whereas an ordinary error is handed out once
  // and reset to success.
  if (d.sticky_error) return sticky();
  const cudaError_t e = static_cast<cudaError_t>(d.last_error);
  d.last_error = cudaSuccess;
  return e;
}
cudaError_t cudaPeekAtLastError(void) {
  Device& d = device();
  return d.sticky_error ? sticky() : static_cast<cudaError_t>(d.last_error);
}

const char* cudaGetErrorString(cudaError_t e) {
  switch (e) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInvalidDeviceFunction: return "invalid device function";
    case cudaErrorNoKernelImageForDevice: return "no kernel image is available for execution on the device";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
    case cudaErrorMissingConfiguration: return "__global__ function call is not configured";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    default: return "unknown error";
  }
}
const char* cudaGetErrorName(cudaError_t e) {
  switch (e) {
    case cudaSuccess: return "cudaSuccess";
    case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
    case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
    case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
    case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
    default: return "cudaErrorUnknown";
  }
}

cudaError_t cudaMalloc(void** p, size_t bytes) {
  if (device().sticky_error) return record(sticky());
  *p = zemu::allocate(bytes, "");
  return cudaSuccess;
}
cudaError_t cudaFree(void* p) {
  // Synchronises even for a null pointer, and on a fault returns before releasing, so the block
  // stays allocated.
  if (const cudaError_t e = synchronise()) return e;
  if (p) zemu::release(p);
  return cudaSuccess;
}

// Device addresses are host addresses, so one routine serves all directions and the kind argument
// is not needed. memmove allows the two ranges to overlap.
static cudaError_t copy(void* dst, const void* src, size_t bytes) {
  if (const cudaError_t e = synchronise()) return e;
  std::memmove(dst, src, bytes);
  zemu::mark_defined(dst, bytes);
  return cudaSuccess;
}
cudaError_t cudaMemcpy(void* dst, const void* src, size_t bytes, enum cudaMemcpyKind) { return copy(dst, src, bytes); }
cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t bytes, enum cudaMemcpyKind, cudaStream_t) {
  if (device().sticky_error) return record(sticky());
  // The copy counts as queued behind the faulted kernel: it is skipped, yet the call succeeds
  // because the fault has not been exposed yet.
  if (device().pending_fault) return cudaSuccess;
  std::memmove(dst, src, bytes);
  zemu::mark_defined(dst, bytes);
  return cudaSuccess;
}
cudaError_t cudaMemset(void* p, int value, size_t bytes) {
  if (device().sticky_error) return record(sticky());
  std::memset(p, value, bytes);
  zemu::mark_defined(p, bytes);
  return cudaSuccess;
}
cudaError_t cudaMemsetAsync(void* p, int value, size_t bytes, cudaStream_t) { return cudaMemset(p, value, bytes); }
cudaError_t cudaDeviceSynchronize(void) { return synchronise(); }
cudaError_t cudaStreamSynchronize(cudaStream_t) { return cudaDeviceSynchronize(); }
cudaError_t cudaStreamCreate(cudaStream_t* s) {
  // Handles count up from 1, so none equals the null default stream. They serve as labels alone,
  // since launches finish before returning and ignore their stream.
  static int streams = 0;
  *s = reinterpret_cast<cudaStream_t>(static_cast<uintptr_t>(++streams));
  return cudaSuccess;
}
cudaError_t cudaStreamDestroy(cudaStream_t) { return cudaSuccess; }
cudaError_t cudaGetDeviceCount(int* n) {
  *n = 1;
  return cudaSuccess;
}
cudaError_t cudaGetDevice(int* d) {
  *d = 0;
  return cudaSuccess;
}
cudaError_t cudaSetDevice(int d) { return d == 0 ? cudaSuccess : record(cudaErrorInvalidDevice); }
// The limits reported here are the ones launch() and cudaFuncSetAttribute enforce, such as 1024
// threads per block, so change them together. An unknown attribute leaves the value unwritten.
cudaError_t cudaDeviceGetAttribute(int* value, enum cudaDeviceAttr attr, int dev) {
  if (dev != 0) return record(cudaErrorInvalidDevice);
  switch (attr) {
    case cudaDevAttrMultiProcessorCount: *value = device().config.multiprocessors; break;
    case cudaDevAttrComputeCapabilityMajor: *value = 9; break;
    case cudaDevAttrComputeCapabilityMinor: *value = 0; break;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin: *value = static_cast<int>(kMaxDynamicSharedPerBlock); break;
    case cudaDevAttrMaxSharedMemoryPerMultiprocessor: *value = static_cast<int>(kSharedPerMultiprocessor); break;
    case cudaDevAttrMaxSharedMemoryPerBlock: *value = static_cast<int>(zemu::kDefaultSharedPerBlock); break;
    case cudaDevAttrWarpSize: *value = 32; break;
    case cudaDevAttrMaxThreadsPerBlock: *value = 1024; break;
    default: return record(cudaErrorInvalidValue);
  }
  return cudaSuccess;
}

}  // extern "C"
