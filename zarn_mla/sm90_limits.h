// What an sm_90 device grants the shared memory of its multiprocessors and thread blocks (CUDA C++
// Programming Guide, "Technical Specifications per Compute Capability", 9.0: 228 KB per
// multiprocessor, 227 KB per block): the bound of the kernels' layouts and the emulated device's.
#pragma once

constexpr int kSharedPerMultiprocessor = 233472;
constexpr int kMaxDynamicSharedPerBlock = 232448;
