// Fatal reports of the launchers and kernels:
//   "Assertion failed (<source>:<line>): <condition>" for a violated invariant,
//   "CUDA error (<source>:<line>): <runtime's error string>" for a failing runtime call.
// Host reports go to standard error and end the process with exit status 1; device reports go
// through the device printf and trap.
#pragma once

#include <cstdio>
#include <cstdlib>

#include <cuda_runtime_api.h>

#if defined(__CUDACC__)
#define ZARN_HOST_DEVICE __host__ __device__
#else
#define ZARN_HOST_DEVICE
#endif

namespace zarn {

// The source path relative to the project: everything before the last "zarn_mla/" or
// "torch-ext/" directory component of the compiler's path is dropped, so reports do not depend
// on where the checkout or the build directory lives.
ZARN_HOST_DEVICE constexpr const char* source_path(const char* path) {
  const char* relative = path;
  for (const char* p = path; *p != '\0'; ++p) {
    const bool at_component = p == path || p[-1] == '/';
    if (!at_component) continue;
    const char* a = p;
    const char* b = "zarn_mla/";
    while (*b != '\0' && *a == *b) ++a, ++b;
    if (*b == '\0') { relative = p; continue; }
    a = p;
    b = "torch-ext/";
    while (*b != '\0' && *a == *b) ++a, ++b;
    if (*b == '\0') relative = p;
  }
  return relative;
}

[[noreturn]] inline void fail_assertion(const char* file, int line, const char* condition) {
  std::fprintf(stderr, "Assertion failed (%s:%d): %s\n", source_path(file), line, condition);
  std::exit(1);
}

[[noreturn]] inline void fail_cuda(const char* file, int line, cudaError_t status) {
  std::fprintf(stderr, "CUDA error (%s:%d): %s\n", source_path(file), line, cudaGetErrorString(status));
  std::exit(1);
}

}  // namespace zarn

#define ZARN_ASSERT(cond) \
  do { \
    if (!(cond)) ::zarn::fail_assertion(__FILE__, __LINE__, #cond); \
  } while (0)

#define ZARN_CUDA_CHECK(call) \
  do { \
    const cudaError_t zarn_status_ = (call); \
    if (zarn_status_ != cudaSuccess) ::zarn::fail_cuda(__FILE__, __LINE__, zarn_status_); \
  } while (0)

// Every launch is followed by this check of the runtime's last error.
#define ZARN_CHECK_LAUNCH() ZARN_CUDA_CHECK(cudaGetLastError())

#if defined(__CUDACC__)
#define ZARN_DEVICE_ASSERT(cond) \
  do { \
    if (!(cond)) { \
      printf("Assertion failed (%s:%d): %s\n", ::zarn::source_path(__FILE__), __LINE__, #cond); \
      __trap(); \
    } \
  } while (0)
#endif
