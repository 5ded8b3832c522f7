"""The numerics cases that run on an sm_90 device and on the emulator alike."""

import torch

NUMERIC_CASES = [
    # name, dtype, lengths, q_seq_len, heads_q, heads_k, causal
    ("edge_lengths_bf16", torch.bfloat16, [0, 1, 63, 64, 65, 128, 4000], 1, 128, 1, False),
    ("edge_lengths_fp16", torch.float16, [0, 1, 63, 64, 65, 128, 4000], 1, 128, 1, False),
    ("two_positions_causal", torch.bfloat16, [65, 129, 1000], 2, 128, 1, True),
    ("more_than_64_positions_causal", torch.bfloat16, [300, 70], 80, 16, 1, True),
    ("sixteen_heads", torch.float16, [5000, 17], 2, 16, 1, False),
    ("two_kv_heads", torch.bfloat16, [700, 90], 1, 64, 2, False),
    ("batch_128", torch.bfloat16, [(i * 37) % 400 for i in range(128)], 1, 32, 1, False),
    # Query tiles with padded rows: folded row counts that are not multiples of 16.
    ("one_row", torch.bfloat16, [70, 1, 300], 1, 1, 1, False),
    ("eight_rows", torch.float16, [130, 64], 1, 8, 1, False),
    ("twelve_rows_three_positions_two_kv_heads", torch.bfloat16, [200, 65], 3, 8, 2, True),
    ("forty_rows_two_kv_heads", torch.bfloat16, [500, 3], 1, 80, 2, False),
]

# Cases only the emulator runs, on top of the shared ones: they exercise schedules that a device's
# own multiprocessor count would not pick. name, dtype, lengths, q_seq_len, heads_q, heads_k,
# causal, multiprocessors of the emulated device.
EMULATOR_CASES = [
    ("split_mid_sequence", torch.bfloat16, [2000, 0, 700, 3], 1, 64, 1, False, 6),
    ("split_causal_three_positions", torch.float16, [1000, 129], 3, 32, 1, True, 5),
    ("unsplit_whole_sequences", torch.bfloat16, [64, 65, 1], 2, 16, 1, True, 132),
    ("many_partitions_for_160", torch.bfloat16, [9000], 1, 16, 1, False, 160),
    ("split_one_row", torch.bfloat16, [3000, 5], 1, 1, 1, False, 4),
    ("split_eight_rows", torch.float16, [2000], 1, 8, 1, False, 5),
    ("split_twelve_rows_causal", torch.float16, [1500, 70], 3, 4, 1, True, 3),
    ("split_forty_rows_two_kv_heads", torch.bfloat16, [900, 130], 1, 80, 2, False, 6),
]

# Pages of other sizes (the functional form): the key tiles gather rows from pages shorter than a
# tile and take tiles from within longer ones. name, dtype, lengths, q_seq_len, heads_q, heads_k,
# causal, page size, multiprocessors of the emulated device (a device plans for its own).
PAGE_SIZE_CASES = [
    ("pages_of_1", torch.bfloat16, [70, 3, 129], 1, 16, 1, False, 1, 132),
    ("pages_of_1_split", torch.float16, [400, 2], 1, 16, 1, False, 1, 4),
    ("pages_of_16_causal_split", torch.float16, [700, 33], 2, 32, 1, True, 16, 5),
    ("pages_of_16_two_kv_heads", torch.bfloat16, [150, 16, 17], 1, 32, 2, False, 16, 132),
    ("pages_of_64_split_two_kv_heads", torch.bfloat16, [900, 65], 1, 64, 2, False, 64, 6),
    ("pages_of_128_two_kv_heads", torch.bfloat16, [300, 129, 1], 1, 32, 2, False, 128, 132),
    ("pages_of_128_causal_split", torch.bfloat16, [1000, 200], 2, 16, 1, True, 128, 5),
    ("pages_of_256_causal_split", torch.float16, [1000, 257], 3, 16, 1, True, 256, 4),
    ("pages_of_256_whole", torch.bfloat16, [255, 256, 513], 1, 128, 1, False, 256, 132),
]

# FP8 (e4m3) caches with their scale (the functional form): name, dtype of q, lengths, q_seq_len,
# heads_q, heads_k, causal, page size, kv_scale, multiprocessors of the emulated device.
FP8_CASES = [
    ("fp8_scale_0_01", torch.bfloat16, [300, 70, 1], 1, 16, 1, False, 64, 0.01, 132),
    ("fp8_scale_4_fp16", torch.float16, [500, 3], 1, 16, 1, False, 64, 4.0, 132),
    ("fp8_causal_split", torch.bfloat16, [1000, 129], 3, 32, 1, True, 64, 0.25, 5),
    ("fp8_two_kv_heads_pages_of_16", torch.float16, [400, 17], 1, 64, 2, False, 16, 0.05, 132),
    ("fp8_split_pages_of_1", torch.bfloat16, [600, 2], 1, 16, 1, False, 1, 1.0, 4),
    ("fp8_pages_of_256_two_tiles", torch.bfloat16, [700, 256], 1, 128, 1, False, 256, 0.02, 132),
    # Up to 16 query rows take the transposed products; an empty sequence among them.
    ("fp8_sixteen_rows_causal_split", torch.float16, [900, 130, 0], 2, 8, 1, True, 16, 0.5, 5),
    ("fp8_twelve_rows_two_kv_heads", torch.bfloat16, [300, 65], 3, 8, 2, True, 64, 0.1, 132),
    # From 17 to 32 rows, a tile of 32 (rows past the query's end among them).
    ("fp8_thirty_two_rows_split", torch.bfloat16, [900, 130, 0], 1, 32, 1, False, 64, 0.5, 5),
    ("fp8_twenty_rows_causal_two_kv_heads", torch.float16, [300, 65], 2, 20, 2, True, 16, 0.1, 132),
    # From 33 to 64 rows, one tile of 64 (rows past the query's end among them; an empty sequence).
    ("fp8_sixty_four_rows_split", torch.bfloat16, [900, 130, 0], 1, 64, 1, False, 64, 0.5, 5),
    ("fp8_forty_rows_causal_two_kv_heads", torch.float16, [300, 65, 1], 2, 40, 2, True, 16, 0.1, 132),
    ("fp8_sixty_four_rows_pages_of_1_split", torch.bfloat16, [600, 5], 1, 64, 1, False, 1, 2.0, 3),
]

# Scales far from 1: products of the softmax scale and an FP8 cache's scale that leave float32,
# real values near its top, and log-sum-exps past it on split rows. name, dtype of q, lengths,
# q_seq_len, heads_q, cache ("fp8", stored as it is and scaled by kv_scale, or "same"), causal,
# softmax_scale, kv_scale, multiprocessors of the emulated device.
EXTREME_SCALE_CASES = [
    ("fp8_kv_scale_1e-45", torch.bfloat16, [300, 70, 1], 1, 16, "fp8", False, 0.04, 1e-45, 132),
    ("fp8_kv_scale_1e-41_64_rows", torch.bfloat16, [300, 70], 1, 64, "fp8", False, 0.04, 1e-41, 132),
    ("fp8_scales_1e-22_each_split", torch.float16, [3000, 700], 1, 16, "fp8", False, 1e-22, 1e-22, 6),
    ("fp8_scales_10_and_1e38_32_rows", torch.bfloat16, [300, 70], 1, 32, "fp8", False, 10.0, 1e38, 132),
    ("fp8_scales_1e30_each_split_64_rows", torch.bfloat16, [3000, 700], 1, 64, "fp8", False, 1e30, 1e30, 6),
    ("fp8_kv_scale_3e38", torch.bfloat16, [300, 70], 1, 16, "fp8", False, 0.04, 3e38, 132),
    ("fp8_kv_scale_3e38_64_rows_split", torch.float16, [3000, 700], 1, 64, "fp8", False, 0.04, 3e38, 6),
    ("bf16_softmax_scale_3e37_split", torch.bfloat16, [3000, 700], 1, 16, "same", False, 3e37, None, 3),
    ("fp16_softmax_scale_2e38_split_causal", torch.float16, [3000, 700], 2, 16, "same", True, 2e38, None, 6),
]

# Schedules planned for another call than the one they are used with: name, the call (dtype,
# lengths, q_seq_len, heads_q, heads_k, page size, FP8 cache), and what the plan was made for
# instead (lengths, q_seq_len, heads_q, heads_k). Multiprocessors of the emulated device: 6.
STALE_SCHEDULE_CASES = [
    ("longer_lengths", (torch.bfloat16, [3000, 700], 1, 16, 1, 64, False), ([1500, 350], 1, 16, 1)),
    ("shorter_lengths", (torch.bfloat16, [300, 70], 1, 16, 1, 64, False), ([3000, 700], 1, 16, 1)),
    ("one_length_one_token_longer", (torch.float16, [3000, 700, 5], 1, 64, 1, 16, False), ([3000, 700, 4], 1, 64, 1)),
    ("other_heads", (torch.bfloat16, [900, 130], 1, 32, 1, 64, False), ([900, 130], 1, 16, 1)),
    ("other_query_length", (torch.bfloat16, [900, 130], 2, 16, 1, 64, True), ([900, 130], 1, 16, 1)),
    ("other_kv_heads", (torch.bfloat16, [900, 130], 1, 64, 2, 64, False), ([900, 130], 1, 64, 1)),
    ("fp8_longer_lengths_small_tile", (torch.bfloat16, [3000, 700], 1, 16, 1, 64, True), ([2000, 700], 1, 16, 1)),
    ("fp8_longer_lengths_64_rows", (torch.float16, [3000, 700], 1, 64, 1, 1, True), ([2000, 700], 1, 64, 1)),
]
