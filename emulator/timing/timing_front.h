// The cycle model through the emulator's C front end (see timing_front.cpp).
#pragma once

extern "C" {

// Clocks of one block on the modelled SM, and the busy clocks of its resources.
struct zemu_block_timing {
  double cycles;
  double issue, tensor, shared, hbm, mufu;
};

// Records block `linear_block` (x fastest) of every launch from now on; a negative index stops.
void zemu_trace_block(long long linear_block);
// Replays the recorded block of launch `launch` (counted since the device was last configured),
// with the SM's HBM bytes per clock and the tensor pipe's data efficiency when positive (else the
// model's share and 1), writing its Chrome trace to `trace_path` when not null; 0 on success, 1
// when no such block was recorded.
int zemu_model_block(int launch, double hbm_bytes_per_clock, double tensor_data_efficiency, const char* trace_path,
                     zemu_block_timing* out);
// Sets an SM constant of sm_model.h for the replays that follow, for sensitivity runs:
// "conversion_interval" (a whole number of clocks, at least 1); 0 on success, 1 for any other name,
// 2 for a value the constant does not take.
int zemu_set_model_constant(const char* name, double value);
// Every SM constant back to its default for the replays that follow.
void zemu_reset_model_constants();
// The modelled chip's figures (sm_model.h): "clock_ghz", "hbm_bytes_per_second",
// "l2_bytes_per_clock", "multiprocessors", "random_data_tensor_efficiency",
// "l2_chip_bytes_per_clock_low", "l2_chip_bytes_per_clock_high"; NaN for any other name.
double zemu_chip_constant(const char* name);
}
