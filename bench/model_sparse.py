"""Predicted time of one layer of sparse decode (each query token attends to its own top-k cache slots)
on the modelled H800/H100 SXM of bench/model_decode.py, beside the dense kernel on the same cache
bytes. Predictions of the cycle model, not measurements; each with its band (the brackets of the
tensor pipe's data efficiency and of the whole L2's bandwidth).

How: as model_decode.py, with the token's slots in place of a sequence. One query token's tile is
traced over 14 and 30 key blocks of slots (a random permutation of the cache's rows: every row from
its own place; or in order, the contiguous tile of the same bytes), the step's plan is the sparse
planner's for 132 SMs, and the chip layer places the partitions and shares HBM.

Usage: python bench/model_sparse.py [--json]        (the standard cases: batch 128 and 2048, 1 and 2
                                                     tokens, top-2048, 16, 64 and 128 heads, bf16 and packed FP8)
       python bench/model_sparse.py --batch 2048 --q-len 2 --topk 2048 --heads 128 --cache bf16 [--trace FILE]

Every run takes --conversion-clocks N, a sensitivity run of the conversions' uncalibrated rate.
"""

import argparse
import json
import math
import sys

import torch

import zarn_emulator
from zarn_emulator import chip
from zarn_mla import HEAD_SIZE, PAGE_SIZE, VALUE_SIZE

from model_decode import (FLOP_PER_KEY_ROW, LONG_BLOCKS, RANDOM_DATA_TENSOR_EFFICIENCY, SHORT_BLOCKS,
                          add_sensitivity_arguments, band, check_sensitivity_arguments, emulated_combine,
                          model_step_with_band, partitions_of, sensitivity_constants)

# Bytes of a cache row by format, and the attend_sparse keywords of the format.
ROW_BYTES = {"bf16": 2 * HEAD_SIZE, "e4m3": HEAD_SIZE, "packed": 656}
SCALE = HEAD_SIZE**-0.5
# The peer's published sparse decode figure (Hopper, bf16 cache): batch 2048, 2 query tokens,
# top-2048, 128 heads.
PEER = {"name": "TileLang seesaw sparse MLA decode", "batch": 2048, "q_len": 2, "topk": 2048, "heads": 128,
        "tflops": 420.7}


def cache_of(rows, cache_format, gen):
    """A cache of `rows` rows in pages of 64, in the format, and the attend_sparse keywords of it."""
    real = 0.5 * torch.randn(rows // PAGE_SIZE, PAGE_SIZE, HEAD_SIZE, generator=gen)
    if cache_format == "bf16":
        return real.to(torch.bfloat16), {}
    if cache_format == "e4m3":
        scale = torch.tensor([0.01])
        return (real / scale).to(torch.float8_e4m3fn), {"kv_scale": scale}
    latent = (real[..., :VALUE_SIZE] * 100).clamp(-448, 448).to(torch.float8_e4m3fn)
    scales = torch.full(real.shape[:-1] + (4,), 0.01)
    rope = real[..., VALUE_SIZE:].to(torch.bfloat16)
    packed = torch.cat([latent.view(torch.uint8), scales.view(torch.uint8), rope.view(torch.uint8)], dim=-1)
    return packed, {"kv_cache_dtype": "fp8_ds_mla"}


def traced_token(blocks, heads, cache_format, gathered, num_sm, shares, trace_path=None,
                 tensor_data_efficiency=None):
    """Replays of query tile 0 of one token of `blocks` x 64 slots, planned on `num_sm` SMs, one per
    HBM share; the slots a random permutation of the cache's rows, or in order."""
    gen = torch.Generator().manual_seed(0)
    rows = blocks * PAGE_SIZE
    q = torch.randn(1, heads, HEAD_SIZE, generator=gen).to(torch.bfloat16)
    cache, keywords = cache_of(rows, cache_format, gen)
    slots = torch.randperm(rows, generator=gen) if gathered else torch.arange(rows)
    indices = slots.view(1, rows).int()
    schedule = zarn_emulator.plan_sparse(indices, heads, num_sm=num_sm)
    return zarn_emulator.model_sparse_attention_block(q, cache, indices, schedule, SCALE, hbm_bytes_per_clock=shares,
                                                      trace_path=trace_path, num_sm=num_sm,
                                                      tensor_data_efficiency=tensor_data_efficiency, **keywords)


def launched_tiles(heads, cache_format):
    """Query tiles a sparse launch has per partition (its grid's x)."""
    gen = torch.Generator().manual_seed(0)
    cache, keywords = cache_of(PAGE_SIZE, cache_format, gen)
    indices = torch.arange(PAGE_SIZE, dtype=torch.int32).view(1, -1)
    q = torch.randn(1, heads, HEAD_SIZE, generator=gen).to(torch.bfloat16)
    zarn_emulator.attend_sparse(q, cache, indices, zarn_emulator.plan_sparse(indices, heads), softmax_scale=SCALE,
                                **keywords)
    return zarn_emulator.last_launches()[0]["grid"][0]


def model_sparse_layer(tokens, topk, heads, cache_format, gathered=True, trace_path=None, tensor_data_efficiency=None,
                       l2_chip_bytes_per_clock=chip.L2_CHIP_BYTES_PER_CLOCK[1]):
    """The predicted layer (planner, attention, combine) of `tokens` query tokens of `topk` slots each."""
    indices = torch.zeros(tokens, topk, dtype=torch.int32)
    metadata, num_splits = zarn_emulator.plan_sparse(indices, heads, num_sm=chip.MULTIPROCESSORS)
    planner = zarn_emulator.model_sparse_plan_block(indices, heads, chip.MULTIPROCESSORS)["cycles"]
    tiles = launched_tiles(heads, cache_format)
    lengths = [topk] * tokens
    splits = (num_splits[1:] - num_splits[:-1]).tolist()
    partitions = partitions_of(metadata, lengths, split=lambda i: splits[i] > 1)
    fair = chip.fair_share(tiles, chip.busiest_streaming_groups(partitions, tiles), l2_chip_bytes_per_clock)
    shares = [fair, chip.L2_BYTES_PER_CLOCK]
    short = traced_token(SHORT_BLOCKS, heads, cache_format, gathered, tiles, shares,
                         tensor_data_efficiency=tensor_data_efficiency)
    long = traced_token(LONG_BLOCKS, heads, cache_format, gathered, tiles, shares, trace_path, tensor_data_efficiency)
    added = LONG_BLOCKS - SHORT_BLOCKS
    per_block = [(l["cycles"] - s["cycles"]) / added for s, l in zip(short, long)]
    fixed = short[0]["cycles"] - SHORT_BLOCKS * per_block[0]
    # The first of two pieces of a token's slots: its fp32 partials beyond an unsplit piece's output.
    split = traced_token(LONG_BLOCKS, heads, cache_format, gathered, 2 * tiles, [fair],
                         tensor_data_efficiency=tensor_data_efficiency)[0]
    first_blocks = partitions_of(zarn_emulator.plan_sparse(torch.zeros(1, LONG_BLOCKS * PAGE_SIZE, dtype=torch.int32),
                                                           heads, num_sm=2 * tiles)[0][:1],
                                 [LONG_BLOCKS * PAGE_SIZE])[0][0][0]
    kind = chip.Streaming_kind(fixed=fixed, per_unit_fair=per_block[0], per_unit_fastest=per_block[1], fair=fair,
                               bytes_per_unit=PAGE_SIZE * ROW_BYTES[cache_format],
                               split_fixed=split["cycles"] - fixed - first_blocks * per_block[0])
    attention = chip.LAUNCH_CLOCKS + chip.streaming_launch_clocks(partitions, tiles, kind,
                                                                  l2_chip_bytes_per_clock=l2_chip_bytes_per_clock)
    split_tokens = [s for s in splits if s > 1]
    combine = 0.0
    if split_tokens:
        (s0, c0), (s1, c1) = (emulated_combine(1, heads, torch.bfloat16, False, PAGE_SIZE, False, k) for k in (2, 4))
        split_row = chip.linear(s0, c0, s1, c1) if s1 != s0 else (lambda s: c0)
        unsplit_row = emulated_combine(1, heads, torch.bfloat16, False, PAGE_SIZE, False, 1)[1]
        row_clocks = [split_row(s) if s > 1 else unsplit_row for s in splits for _ in range(heads)]
        combine_bytes = sum((s * (4 * VALUE_SIZE + 4) + 2 * VALUE_SIZE) * heads for s in split_tokens)
        combine = chip.LAUNCH_CLOCKS + chip.small_blocks_launch_clocks(row_clocks, combine_bytes)
    layer = attention + combine
    seconds = layer / chip.CLOCK_HZ
    return {"time_us": {"planner": chip.us(chip.LAUNCH_CLOCKS + planner), "attention": chip.us(attention),
                        "combine": chip.us(combine), "layer": chip.us(layer)},
            "tflops": FLOP_PER_KEY_ROW * heads * tokens * topk / seconds / 1e12,
            "tokens_per_s": tokens / seconds,
            "kv_gbps": tokens * topk * ROW_BYTES[cache_format] / seconds / 1e9,
            "clocks_per_key_block": per_block[0], "split_tokens": len(split_tokens), "partitions": len(partitions)}


def with_band(*args, **kwargs):
    """model_sparse_layer, and its band as model_decode's: the optimistic ends of the brackets, then
    the pessimistic ones (random operands in the tensor pipe, the lower whole-L2 bandwidth)."""
    nominal = model_sparse_layer(*args, **kwargs)
    pessimistic = model_sparse_layer(*args, **{**kwargs, "trace_path": None,
                                               "tensor_data_efficiency": RANDOM_DATA_TENSOR_EFFICIENCY,
                                               "l2_chip_bytes_per_clock": chip.L2_CHIP_BYTES_PER_CLOCK[0]})
    nominal["layer_us_band"] = [nominal["time_us"]["layer"], pessimistic["time_us"]["layer"]]
    nominal["tflops_band"] = [pessimistic["tflops"], nominal["tflops"]]
    nominal["tokens_per_s_band"] = [pessimistic["tokens_per_s"], nominal["tokens_per_s"]]
    return nominal


def dense_layer(tokens, topk, heads, cache_format):
    """The dense kernel on the same cache bytes: `tokens` sequences of `topk` keys and one query token
    each (bf16 or the e4m3 cache: the dense kernel reads no packed rows), where its planner takes
    the batch."""
    if tokens >= 4096 or cache_format == "packed":
        return None
    r = model_step_with_band([topk] * tokens, 1, heads, 1, torch.bfloat16, False, fp8=cache_format == "e4m3")
    layer = [sum(r["time_us_band"][k][i] for k in ("attention", "combine")) for i in (0, 1)]
    return {"layer_us": layer[0], "layer_us_band": layer, "tflops": r["tflops"]}


STANDARD_CASES = [(batch, q_len, 2048, heads, cache_format) for cache_format in ("bf16", "packed")
                  for batch in (128, 2048) for q_len in (1, 2) for heads in (16, 64, 128)]


def run_case(batch, q_len, topk, heads, cache_format, trace_path=None):
    tokens = batch * q_len
    print(f"model_sparse: {batch} x {q_len} tokens, top-{topk}, {heads} heads, {cache_format}", file=sys.stderr)
    record = {"batch": batch, "q_len": q_len, "topk": topk, "heads": heads, "cache": cache_format,
              "gathered": with_band(tokens, topk, heads, cache_format, True, trace_path=trace_path),
              "contiguous": model_sparse_layer(tokens, topk, heads, cache_format, False),
              "dense": dense_layer(tokens, topk, heads, cache_format)}
    g = record["gathered"]
    record["gather_cost"] = g["clocks_per_key_block"] / record["contiguous"]["clocks_per_key_block"] - 1
    if (batch, q_len, topk, heads, cache_format) == (PEER["batch"], PEER["q_len"], PEER["topk"], PEER["heads"], "bf16"):
        record["peer"] = {**PEER, "ratio": g["tflops"] / PEER["tflops"],
                          "ratio_band": [t / PEER["tflops"] for t in g["tflops_band"]]}
    return record


def print_record(r, bf16_tokens_per_s=None):
    g = r["gathered"]
    row = (f"{r['batch']:>5} {r['q_len']:>2} {r['topk']:>5} {r['heads']:>5} {r['cache']:>7} "
           f"{g['time_us']['layer']:>8.1f} {band(g['layer_us_band']):>15} {g['tflops']:>6.0f} {band(g['tflops_band'], 0):>9} "
           f"{g['tokens_per_s'] / 1e6:>7.2f} {100 * r['gather_cost']:>+7.1f}%")
    row += f" {r['dense']['layer_us']:>8.1f}" if r["dense"] else f" {'-':>8}"
    if bf16_tokens_per_s:
        row += f"  {g['tokens_per_s'] / bf16_tokens_per_s:.2f}x bf16's tokens/s"
    print(row)
    if "peer" in r:
        p = r["peer"]
        print(f"  {p['name']}: published {p['tflops']} TFLOPS; predicted here {g['tflops']:.0f} "
              f"({p['ratio']:.2f}x, band {band(p['ratio_band'], 2)}x)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--batch", type=int)
    parser.add_argument("--q-len", type=int, default=1)
    parser.add_argument("--topk", type=int, default=2048)
    parser.add_argument("--heads", type=int)
    parser.add_argument("--cache", choices=sorted(ROW_BYTES), default="bf16")
    parser.add_argument("--json", action="store_true", help="one JSON record a case")
    parser.add_argument("--trace", metavar="FILE", help="the timeline of one thread block over 30 gathered key blocks")
    add_sensitivity_arguments(parser)
    a = parser.parse_args()
    check_sensitivity_arguments(parser, a)
    with zarn_emulator.model_constants(**sensitivity_constants(a)):
        run(a)


def run(a):
    cases = STANDARD_CASES if a.batch is None else [(a.batch, a.q_len, a.topk, a.heads, a.cache)]
    if not a.json:
        print(f"{'batch':>5} {'q':>2} {'topk':>5} {'heads':>5} {'cache':>7} {'layer us':>8} {'band':>15} {'TFLOPS':>6} "
              f"{'band':>9} {'Mtok/s':>7} {'gather':>8} {'dense us':>8}")
    bf16 = {}
    for case in cases:
        r = run_case(*case, trace_path=a.trace)
        if a.json:
            print(json.dumps(r), flush=True)
            continue
        key = (r["batch"], r["q_len"], r["heads"])
        if r["cache"] == "bf16":
            bf16[key] = r["gathered"]["tokens_per_s"]
        print_record(r, bf16.get(key) if r["cache"] != "bf16" else None)


if __name__ == "__main__":
    main()
