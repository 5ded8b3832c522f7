"""Times mha_fwd_kvcache_mla over a model-shaped sweep with CUDA events.

Prints per case: time, achieved TFLOPS, GB/s of KV cache read and that bandwidth as a fraction of
the device's peak (from its memory clock and bus width, or --peak-gbs).
"""

import argparse

import torch

import zarn_mla

HEADS_Q = 128
HEADS_K = 1
# Query/key width per head before absorption (128 + 64 rope channels) of the models served.
SCALE = 192**-0.5


def peak_bandwidth_gbs(device):
    props = torch.cuda.get_device_properties(device)
    clock_khz = getattr(props, "memory_clock_rate", 0)
    bus_bits = getattr(props, "memory_bus_width", 0)
    return 2 * clock_khz * 1e3 * bus_bits / 8 / 1e9 if clock_khz and bus_bits else float("nan")


def case(batch, q_seq_len, lengths, dtype=torch.bfloat16):
    blocks = [(n + 63) // 64 for n in lengths]
    pages = sum(blocks)
    kv = torch.randn(pages, 64, HEADS_K, 576, dtype=dtype, device="cuda")
    block_table = torch.zeros(batch, max(blocks), dtype=torch.int32, device="cuda")
    perm = torch.randperm(pages, device="cuda").int()
    start = 0
    for i, b in enumerate(blocks):
        block_table[i, :b] = perm[start:start + b]
        start += b
    q = torch.randn(batch, q_seq_len, HEADS_Q, 576, dtype=dtype, device="cuda")
    seqlens = torch.tensor(lengths, dtype=torch.int32, device="cuda")
    schedule = zarn_mla.plan(seqlens, q_seq_len, HEADS_Q, HEADS_K)
    return q, kv, seqlens, block_table, schedule


def time_ms(fn, warmup=5, iters=50):
    for _ in range(warmup):
        fn()
    start, end = torch.cuda.Event(enable_timing=True), torch.cuda.Event(enable_timing=True)
    start.record()
    for _ in range(iters):
        fn()
    end.record()
    torch.cuda.synchronize()
    return start.elapsed_time(end) / iters


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--peak-gbs", type=float, default=None, help="peak memory bandwidth in GB/s")
    args = parser.parse_args()
    if not torch.cuda.is_available() or torch.cuda.get_device_capability() != (9, 0):
        raise SystemExit("the benchmark needs an sm_90 CUDA device")
    peak = args.peak_gbs or peak_bandwidth_gbs(torch.cuda.current_device())
    print(f"device: {torch.cuda.get_device_name()}, peak {peak:.0f} GB/s")
    print(f"{'batch':>5} {'s_q':>3} {'kv length':>14} {'ms':>8} {'TFLOPS':>7} {'GB/s':>7} {'of peak':>7}")
    gen = torch.Generator().manual_seed(0)
    for batch in (64, 128):
        for q_seq_len in (1, 2):
            for mean in (1024, 2048, 4096, 8192, 16384, 32768):
                for varied in (False, True):
                    if varied:
                        lengths = torch.randint(mean // 2, mean * 3 // 2 + 1, (batch,), generator=gen).tolist()
                    else:
                        lengths = [mean] * batch
                    q, kv, seqlens, block_table, schedule = case(batch, q_seq_len, lengths)
                    ms = time_ms(lambda: zarn_mla.attend(q, kv, seqlens, block_table, schedule, softmax_scale=SCALE, causal=True))
                    tokens = sum(lengths)
                    flops = 2 * tokens * q_seq_len * HEADS_Q * (576 + 512)
                    bytes_read = tokens * HEADS_K * 576 * kv.element_size() + q.numel() * q.element_size()
                    gbs = bytes_read / ms / 1e6
                    label = f"{'~' if varied else ''}{mean}"
                    print(f"{batch:5d} {q_seq_len:3d} {label:>14} {ms:8.3f} {flops / ms / 1e9:7.1f} {gbs:7.0f} {gbs / peak:7.1%}")


if __name__ == "__main__":
    main()
