// The packed FP8 cache row of 656 bytes: the 512 latent channels in e4m3, four float32 scales (one
// per 128 latent channels: real = stored x its group's scale), then the 64 rope channels in bf16,
// unscaled. Host and device code.
#pragma once

#include <cstdint>

#include "zarn_check.h"

namespace zarn {

constexpr int kPackedLatentChannels = 512;
constexpr int kPackedGroupChannels = 128;
constexpr int kPackedScalesOffset = kPackedLatentChannels;
constexpr int kPackedRopeOffset = kPackedScalesOffset + 4 * (kPackedLatentChannels / kPackedGroupChannels);
constexpr int kPackedRopeChannels = 64;
constexpr int kPackedRowBytes = kPackedRopeOffset + 2 * kPackedRopeChannels;
static_assert(kPackedRowBytes == 656);

// A byte of a packed row: the cache element of the kernels that read packed rows.
struct Packed_row_byte {
  uint8_t byte;
};

// The scale group of latent channel `channel`.
ZARN_HOST_DEVICE constexpr int packed_scale_group(int channel) { return channel / kPackedGroupChannels; }

}  // namespace zarn
