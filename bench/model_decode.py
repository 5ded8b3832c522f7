"""Predicted time of one decoding step on a modelled H800/H100 SXM (132 SMs, 1.83 GHz tensor clock,
3.35 TB/s HBM3): the planner, the attention and the combine kernel, from the cycle model of the
emulator (emulator/timing). Predictions, not measurements.

How: the attention block of one query tile is emulated and traced over a sequence of 2 and of 6 key
blocks and replayed on the SM model; the difference gives the clocks per key block and the rest the
clocks of a piece's prologue and epilogue. The step's plan (the planner kernel on the emulator, for
132 multiprocessors) gives every partition's pieces; a partition's thread blocks run on SMs of their
own, so the attention kernel takes as long as its longest partition. Each SM has its share of HBM
(all SMs stream at once); the query tiles of one KV head read the same keys, which L2 merges, so
each of their SMs draws the tiles' multiple of that share, up to an SM's L2 bandwidth. The combine
kernel is charged its launch and the bytes of the split pieces.

Usage: python bench/model_decode.py --batch 128 --seqlen 4096 --q-len 1 --heads 128 [--json] [--trace FILE]
       python bench/model_decode.py --sweep    (the standard cases, as a table)
"""

import argparse
import json
import math
import sys

import torch

import zarn_emulator
from zarn_mla import HEAD_SIZE, PAGE_SIZE, VALUE_SIZE

CLOCK_HZ = 1.83e9              # tensor-peak clock [S, NVIDIA whitepaper via Lockwood]
MULTIPROCESSORS = 132
LAUNCH_CLOCKS = 5500           # one kernel launch [C, FlashGPU-Sim]
HBM_BYTES_PER_S = 0.9 * 3.35e12  # achievable share of 3.35 TB/s [D, 90 % as streaming kernels reach]
HBM_SHARE_BYTES_PER_CLOCK = HBM_BYTES_PER_S / MULTIPROCESSORS / CLOCK_HZ  # 12.5 [D]
L2_BYTES_PER_CLOCK = 35.0      # one SM's share of L2 bandwidth [S, Luo et al. Table V: 3942-4472 B/clk on 114 SMs]
FLOP_PER_KEY_ROW = 2 * HEAD_SIZE + 2 * VALUE_SIZE  # 2176
RESOURCES = ("tensor", "shared", "hbm", "mufu", "issue")


def emulated_tile(blocks, q_len, rows_per_kv_head, dtype, causal, trace_path=None):
    """Cycles and busy clocks of query tile 0 over one sequence of `blocks` key blocks."""
    heads = rows_per_kv_head // q_len
    tiles = math.ceil(rows_per_kv_head / 64)
    length = blocks * PAGE_SIZE
    gen = torch.Generator().manual_seed(0)
    q = torch.randn(1, q_len, heads, HEAD_SIZE, generator=gen).to(dtype)
    kv = (0.5 * torch.randn(blocks, PAGE_SIZE, 1, HEAD_SIZE, generator=gen)).to(dtype)
    seqlens = torch.tensor([length], dtype=torch.int32)
    block_table = torch.arange(blocks, dtype=torch.int32).view(1, blocks)
    # As many multiprocessors as tiles: one partition, which holds the whole sequence.
    schedule = zarn_emulator.plan(seqlens, q_len, heads, 1, num_sm=tiles)
    share = min(L2_BYTES_PER_CLOCK, tiles * HBM_SHARE_BYTES_PER_CLOCK)
    return zarn_emulator.model_attention_block(q, kv, seqlens, block_table, schedule, HEAD_SIZE**-0.5, causal,
                                               hbm_bytes_per_clock=share, trace_path=trace_path)


def partitions_of(metadata, lengths):
    """Key blocks of every piece of every partition of a plan."""
    pieces = []
    for start_idx, start_token, last_idx, end_token in metadata[:, :4].tolist():
        blocks = []
        for i in range(start_idx, min(last_idx, len(lengths) - 1) + 1):
            begin = start_token // PAGE_SIZE if i == start_idx else 0
            end = end_token if i == last_idx else lengths[i]
            blocks.append(max(0, math.ceil(end / PAGE_SIZE) - begin))
        pieces.append(blocks)
    return pieces


def model_step(lengths, q_len, heads, kv_heads, dtype, causal, progress=lambda text: None, trace_path=None):
    """The predicted step for sequences of `lengths` keys."""
    rows = q_len * (heads // kv_heads)
    progress("emulating one query tile over 2 and 6 key blocks")
    short = emulated_tile(2, q_len, rows, dtype, causal)
    long = emulated_tile(6, q_len, rows, dtype, causal, trace_path)
    per_block = (long["cycles"] - short["cycles"]) / 4
    fixed = short["cycles"] - 2 * per_block
    progress("planning the step for 132 multiprocessors")
    metadata, num_splits = zarn_emulator.plan(torch.tensor(lengths, dtype=torch.int32), q_len, heads, kv_heads,
                                              num_sm=MULTIPROCESSORS)
    partitions = partitions_of(metadata, lengths)
    attention_clocks = LAUNCH_CLOCKS + max(sum(fixed + per_block * n for n in p) for p in partitions)
    splits = (num_splits[1:] - num_splits[:-1]).tolist()
    split_bytes = sum(s for s in splits if s > 1) * rows * kv_heads * (4 * VALUE_SIZE + 4)
    combine_clocks = LAUNCH_CLOCKS + split_bytes / HBM_BYTES_PER_S * CLOCK_HZ
    planner_clocks = LAUNCH_CLOCKS
    step_clocks = planner_clocks + attention_clocks + combine_clocks
    seconds = step_clocks / CLOCK_HZ
    keys = sum(lengths)
    kv_bytes = keys * kv_heads * HEAD_SIZE * torch.finfo(dtype).bits // 8
    busy = {r: (long[r] - short[r]) / 4 / per_block for r in RESOURCES}
    return {
        "time_us": {"planner": planner_clocks / CLOCK_HZ * 1e6, "attention": attention_clocks / CLOCK_HZ * 1e6,
                    "combine": combine_clocks / CLOCK_HZ * 1e6, "step": seconds * 1e6},
        "gbps": kv_bytes / seconds / 1e9,
        "tflops": FLOP_PER_KEY_ROW * rows * kv_heads * keys / (attention_clocks / CLOCK_HZ) / 1e12,
        "bound": max(busy, key=busy.get),
        "busy": busy,
        "clocks_per_key_block": per_block,
        "partitions": len(partitions),
    }


# The standard cases: heads 16, 32, 64, 128; one and two new tokens; 4k context; batch 128 and 132.
STANDARD_CASES = [(batch, q_len, heads) for batch in (128, 132) for q_len in (1, 2) for heads in (16, 32, 64, 128)]


def sweep():
    print(f"{'batch':>5} {'q-len':>5} {'heads':>5} {'step us':>8} {'attention':>9} {'GB/s':>6} {'TFLOPS':>6}  bound")
    for n, (batch, q_len, heads) in enumerate(STANDARD_CASES, 1):
        print(f"model_decode: case {n} of {len(STANDARD_CASES)}", file=sys.stderr)
        r = model_step([4096] * batch, q_len, heads, 1, torch.bfloat16, False)
        print(f"{batch:>5} {q_len:>5} {heads:>5} {r['time_us']['step']:>8.1f} {r['time_us']['attention']:>9.1f} "
              f"{r['gbps']:>6.0f} {r['tflops']:>6.0f}  {r['bound']}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--batch", type=int)
    parser.add_argument("--seqlen", type=int)
    parser.add_argument("--seqlens", help="comma-separated lengths of the sequences, instead of --batch and --seqlen")
    parser.add_argument("--q-len", type=int, default=1)
    parser.add_argument("--heads", type=int)
    parser.add_argument("--kv-heads", type=int, default=1)
    parser.add_argument("--dtype", choices=("bf16", "fp16"), default="bf16")
    parser.add_argument("--causal", action="store_true")
    parser.add_argument("--json", action="store_true")
    parser.add_argument("--sweep", action="store_true", help="the table of the standard cases")
    parser.add_argument("--trace", metavar="FILE", help="write the timeline of one thread block over 6 key blocks "
                                                        "(Chrome trace, Perfetto): a track per warp and per resource")
    a = parser.parse_args()
    dtype = torch.bfloat16 if a.dtype == "bf16" else torch.float16
    if a.sweep:
        sweep()
        return
    if a.seqlens:
        lengths = [int(n) for n in a.seqlens.split(",")]
    elif a.batch and a.seqlen is not None:
        lengths = [a.seqlen] * a.batch
    else:
        parser.error("give --batch and --seqlen, or --seqlens")
    if not a.heads:
        parser.error("give --heads")
    result = model_step(lengths, a.q_len, a.heads, a.kv_heads, dtype, a.causal and a.q_len > 1,
                        progress=lambda text: print(f"model_decode: {text}", file=sys.stderr), trace_path=a.trace)
    if a.json:
        print(json.dumps(result))
        return
    t = result["time_us"]
    print(f"predicted on a modelled H800 SXM: planner {t['planner']:.1f} us, attention {t['attention']:.1f} us, "
          f"combine {t['combine']:.1f} us, step {t['step']:.1f} us")
    print(f"{result['gbps']:.0f} GB/s of KV cache, {result['tflops']:.0f} TFLOPS; bound: {result['bound']}; "
          "busy per key block: " + ", ".join(f"{r} {v:.0%}" for r, v in result["busy"].items()))


if __name__ == "__main__":
    main()
