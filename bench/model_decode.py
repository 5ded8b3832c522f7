"""Predicted time of one decoding step on a modelled H800/H100 SXM (132 SMs, 1.83 GHz tensor clock,
3.35 TB/s HBM3): the planner, the attention and the combine kernel, from the cycle model of the
emulator (emulator/timing) and its chip layer (zarn_emulator.chip). Predictions, not measurements.

How: the planner's block is traced on the emulator and replayed. The attention block of one query tile
(as the kernel's launch tiles the rows) is traced over a sequence of 14 and of 30 key blocks and
replayed at the HBM share it has when every SM streams and at the L2 ceiling; the differences give the
clocks per key block, the rest the clocks of a piece's prologue and epilogue. Both runs are past the
pipeline's filling (a kernel that keeps several blocks in flight reaches its steady rate only after a
few), so that the line through them holds for the long pieces of a decode step. The step's plan (the
planner on the emulator, for 132 SMs) gives every partition's pieces; the chip layer places the thread
blocks on SMs in launch order, merges the reads of the query tiles of one KV head in L2, and shares HBM
among the SMs streaming at each moment. The combine kernel's blocks (a split row's, traced at two split
counts, and an unsplit row's) are placed the same way, 16 per SM.

Usage: python bench/model_decode.py --batch 128 --seqlen 4096 --q-len 1 --heads 128 [--json] [--trace FILE]
       python bench/model_decode.py --seqlens 4096,4096 --query-lens 1,4 --heads 128   (flat tokens, mixed lengths)
       python bench/model_decode.py --mixed-lengths   (120 one-token and 8 four-token requests: in one call,
                                                       padded to 4 tokens, and as two calls of equal lengths)
       python bench/model_decode.py --sweep [--plot FILE.png] [--json]   (the standard cases)
       python bench/model_decode.py --compare REV   (the standard cases of commit REV and of this checkout)
       python bench/model_decode.py --peer flashinfer-0.2.4 [--peer flashinfer-0.2.3] [--batch B --seqlen L --heads H]
                                    (a peer's kernel on the same model, beside ours)

Every run but --compare takes --conversion-clocks N, a sensitivity run of the conversions' uncalibrated
rate (docs/cycle-model.md).
"""

import argparse
import json
import math
import os
import pathlib
import subprocess
import sys
import time

import torch

import zarn_emulator
from zarn_emulator import chip
import zarn_mla
from zarn_mla import HEAD_SIZE, PAGE_SIZE, VALUE_SIZE

FLOP_PER_KEY_ROW = 2 * HEAD_SIZE + 2 * VALUE_SIZE  # 2176
RESOURCES = ("tensor", "shared", "hbm", "mufu", "issue")
# Key blocks of the two traced sequences of a query tile.
SHORT_BLOCKS, LONG_BLOCKS = 14, 30


def one_sequence(blocks, q_len, heads, dtype, page_size):
    """One sequence of `blocks` key blocks in pages of `page_size` tokens, placed in reverse order.
    The cache is in `dtype`'s 16 bits."""
    gen = torch.Generator().manual_seed(0)
    q = torch.randn(1, q_len, heads, HEAD_SIZE, generator=gen).to(dtype)
    pages = -(-blocks * PAGE_SIZE // page_size)
    kv = (0.5 * torch.randn(pages, page_size, 1, HEAD_SIZE, generator=gen)).to(dtype)
    seqlens = torch.tensor([blocks * PAGE_SIZE], dtype=torch.int32)
    block_table = torch.arange(pages - 1, -1, -1, dtype=torch.int32).view(1, pages)
    return q, kv, seqlens, block_table


def in_cache_format(kv, fp8):
    """The cache and the attend keyword of its format: FP8 (e4m3) with a scale, or as it is."""
    if not fp8:
        return kv, {}
    scale = torch.tensor([0.01])
    return (kv.float() / scale).to(torch.float8_e4m3fn), {"kv_scale": scale}


def planned_sequence(blocks, q_len, heads, dtype, page_size, fp8, sm_per_tile=1):
    """One sequence of `blocks` key blocks in the cache's format, and its plan on `sm_per_tile`
    multiprocessors per query tile of the planner (64 rows): with one, a single partition holds the
    whole sequence. The attend keyword of the cache's format last."""
    q, kv, seqlens, block_table = one_sequence(blocks, q_len, heads, dtype, page_size)
    kv, cache_format = in_cache_format(kv, fp8)
    schedule = zarn_emulator.plan(seqlens, q_len, heads, 1, num_sm=math.ceil(q_len * heads / 64) * sm_per_tile)
    return q, kv, seqlens, block_table, schedule, cache_format


def launched_query_tiles(q_len, heads, dtype, causal, page_size, fp8):
    """Query tiles the attention kernel launches per KV head and partition (its grid's x), from an
    emulated call over one key block: the kernel picks its tile, so the model does not assume one."""
    q, kv, seqlens, block_table, schedule, cache_format = planned_sequence(1, q_len, heads, dtype, page_size, fp8)
    zarn_emulator.attend(q, kv, seqlens, block_table, schedule, softmax_scale=HEAD_SIZE**-0.5, causal=causal,
                         **cache_format)
    return zarn_emulator.last_launches()[0]["grid"][0]


def is_heavy(query_len, group):
    """Whether a request of flat tokens is in the schedule's heavy section: more query tiles of 64
    rows than one token's rows."""
    return math.ceil(query_len * group / 64) > math.ceil(group / 64)


def replayed_tile(planned, causal, shares, trace_path=None, tensor_data_efficiency=None):
    """Replays of query tile 0 of a planned sequence (planned_sequence's), one per HBM share."""
    q, kv, seqlens, block_table, schedule, cache_format = planned
    return zarn_emulator.model_attention_block(q, kv, seqlens, block_table, schedule, HEAD_SIZE**-0.5, causal,
                                               hbm_bytes_per_clock=shares, trace_path=trace_path,
                                               tensor_data_efficiency=tensor_data_efficiency, **cache_format)


def emulated_tile(blocks, q_len, heads, dtype, causal, page_size, fp8, shares, trace_path=None,
                  tensor_data_efficiency=None):
    """Replays of query tile 0 over one unsplit sequence of `blocks` key blocks, one per HBM share."""
    return replayed_tile(planned_sequence(blocks, q_len, heads, dtype, page_size, fp8), causal, shares, trace_path,
                         tensor_data_efficiency)


def emulated_combine(q_len, heads, dtype, causal, page_size, fp8, sm_per_tile):
    """(splits, clocks) of the combine block of a row split over as many pieces as a plan on
    `sm_per_tile` multiprocessors per query tile gives one sequence of 8 key blocks."""
    q, kv, seqlens, block_table, schedule, cache_format = planned_sequence(8, q_len, heads, dtype, page_size, fp8,
                                                                           sm_per_tile)
    splits = int(schedule[1][1] - schedule[1][0])
    timing = zarn_emulator.model_attention_block(q, kv, seqlens, block_table, schedule, HEAD_SIZE**-0.5, causal,
                                                 launch=1, **cache_format)
    return splits, timing["cycles"]


def partitions_of(metadata, lengths, taken=lambda i: True, split=lambda i: False):
    """(key blocks, whether the sequence's row is split) of every piece of every partition of a plan
    (of the sequences `taken` says its partitions take: a section's)."""
    pieces = []
    for start_idx, start_token, last_idx, end_token in metadata[:, :4].tolist():
        blocks = []
        for i in range(start_idx, min(last_idx, len(lengths) - 1) + 1):
            begin = start_token // PAGE_SIZE if i == start_idx else 0
            end = end_token if i == last_idx else lengths[i]
            if taken(i):
                blocks.append((max(0, math.ceil(end / PAGE_SIZE) - begin), split(i)))
        pieces.append(blocks)
    return pieces


def model_step(lengths, q_len, heads, kv_heads, dtype, causal, page_size=PAGE_SIZE, fp8=False,
               progress=lambda text: None, trace_path=None, query_lens=None, tensor_data_efficiency=None,
               l2_chip_bytes_per_clock=chip.L2_CHIP_BYTES_PER_CLOCK[1]):
    """The predicted step for sequences of `lengths` keys, the cache in `dtype` or FP8. With
    `query_lens` (one a sequence, at most `q_len`), a call of flat tokens of those lengths: its
    schedule's light section runs in partitions of the thread blocks of one token's rows, then its
    heavy one in partitions of the blocks of the longest query's (the model runs them one after the
    other, and a light tile costs what a tile of the longest query does). `tensor_data_efficiency`
    scales the tensor pipe's rate (the model's 1 when not given), `l2_chip_bytes_per_clock` is the
    whole L2's bandwidth (the high end of its bracket when not given)."""
    group = heads // kv_heads
    query_lens = [q_len] * len(lengths) if query_lens is None else list(query_lens)
    per_request = len(set(query_lens)) > 1
    request_rows = [n * group for n in query_lens]
    tiles = launched_query_tiles(q_len, group, dtype, causal, page_size, fp8)
    light_tiles = math.ceil(group / 64) if per_request else tiles
    element_bytes = torch.finfo(dtype).bits // 8
    cache_bytes = 1 if fp8 else element_bytes
    progress(f"planning the step for {chip.MULTIPROCESSORS} multiprocessors")
    seqlens = torch.tensor(lengths, dtype=torch.int32)
    lens = torch.tensor(query_lens, dtype=torch.int32) if per_request else None
    metadata, num_splits = zarn_emulator.plan(seqlens, q_len, heads, kv_heads, num_sm=chip.MULTIPROCESSORS,
                                              query_lens=lens)
    planner = zarn_emulator.model_plan_block(seqlens, q_len, heads, kv_heads, chip.MULTIPROCESSORS,
                                             query_lens=lens)["cycles"]
    light = len(metadata)
    if per_request:
        light, _ = zarn_mla.schedule_sections(heads, kv_heads, q_len, True, multiprocessors=chip.MULTIPROCESSORS)
    in_light = (lambda i: not is_heavy(query_lens[i], group)) if per_request else (lambda i: True)
    splits = (num_splits[1:] - num_splits[:-1]).tolist()
    is_split = lambda i: splits[i] > 1  # noqa: E731
    sections = [(partitions_of(metadata[:light], lengths, in_light, is_split), light_tiles)]
    if light < len(metadata):
        sections.append((partitions_of(metadata[light:], lengths, lambda i: is_heavy(query_lens[i], group), is_split),
                         tiles))
    # launch order: tiles, KV heads, partitions
    sections = [([p for p in partitions for _ in range(kv_heads)], width) for partitions, width in sections]
    fair = chip.fair_share(light_tiles, chip.busiest_streaming_groups(*sections[0]), l2_chip_bytes_per_clock)
    progress(f"emulating one query tile over {SHORT_BLOCKS} and {LONG_BLOCKS} key blocks")
    shares = [fair, chip.L2_BYTES_PER_CLOCK]
    short = emulated_tile(SHORT_BLOCKS, q_len, group, dtype, causal, page_size, fp8, shares,
                          tensor_data_efficiency=tensor_data_efficiency)
    long = emulated_tile(LONG_BLOCKS, q_len, group, dtype, causal, page_size, fp8, shares, trace_path,
                         tensor_data_efficiency)
    added = LONG_BLOCKS - SHORT_BLOCKS
    per_block = [(l["cycles"] - s["cycles"]) / added for s, l in zip(short, long)]
    fixed = short[0]["cycles"] - SHORT_BLOCKS * per_block[0]
    # The first piece of a sequence split in two: what its fp32 partials cost beyond an unsplit
    # piece's output, at the fair share.
    progress(f"emulating the first of two pieces of a split sequence of {LONG_BLOCKS} key blocks")
    split = planned_sequence(LONG_BLOCKS, q_len, group, dtype, page_size, fp8, 2)
    first = partitions_of(split[4][0][:1], [LONG_BLOCKS * PAGE_SIZE])[0][0][0]  # the first piece's key blocks
    split_piece = replayed_tile(split, causal, [fair], tensor_data_efficiency=tensor_data_efficiency)[0]
    kind = chip.Streaming_kind(fixed=fixed, per_unit_fair=per_block[0], per_unit_fastest=per_block[1], fair=fair,
                               bytes_per_unit=PAGE_SIZE * HEAD_SIZE * cache_bytes,
                               split_fixed=split_piece["cycles"] - fixed - first * per_block[0])
    attention = chip.LAUNCH_CLOCKS + sum(
        chip.streaming_launch_clocks(groups, width, kind, l2_chip_bytes_per_clock=l2_chip_bytes_per_clock)
        for groups, width in sections)
    progress("emulating the combine of a split row")
    (s0, c0), (s1, c1) = (emulated_combine(q_len, group, dtype, causal, page_size, fp8, k) for k in (2, 4))
    split_row = chip.linear(s0, c0, s1, c1) if s1 != s0 else (lambda s: c0)
    unsplit_row = emulated_combine(q_len, group, dtype, causal, page_size, fp8, 1)[1]
    row_clocks = [split_row(s) if s > 1 else unsplit_row for s, rows in zip(splits, request_rows)
                  for _ in range(rows * kv_heads)]
    combine_bytes = sum((s * (4 * VALUE_SIZE + 4) + element_bytes * VALUE_SIZE) * rows
                        for s, rows in zip(splits, request_rows) if s > 1) * kv_heads
    combine = chip.LAUNCH_CLOCKS + chip.small_blocks_launch_clocks(row_clocks, combine_bytes)
    step = chip.LAUNCH_CLOCKS + planner + attention + combine
    seconds = step / chip.CLOCK_HZ
    keys = sum(lengths)
    # From the difference of two runs: a saturated resource can come out a hair above 1.
    busy = {r: min(1.0, (long[0][r] - short[0][r]) / added / per_block[0]) for r in RESOURCES}
    return {
        "time_us": {"planner": chip.us(chip.LAUNCH_CLOCKS + planner), "attention": chip.us(attention),
                    "combine": chip.us(combine), "step": seconds * 1e6},
        "gbps": keys * kv_heads * HEAD_SIZE * cache_bytes / seconds / 1e9,
        # The attention kernel's own rate of reading the cache, launch included.
        "kv_gbps": keys * kv_heads * HEAD_SIZE * cache_bytes / (attention / chip.CLOCK_HZ) / 1e9,
        "tokens_per_s": keys / seconds,
        "tflops": FLOP_PER_KEY_ROW * kv_heads * sum(r * n for r, n in zip(request_rows, lengths)) /
                  (attention / chip.CLOCK_HZ) / 1e12,
        "bound": max(busy, key=busy.get),
        "busy": busy,
        "clocks_per_key_block": per_block[0],
        "split_piece_clocks": kind.split_fixed,
        "partitions": len(metadata),
    }


# The tensor pipe with random operands, the other end of the model's bracket of its rate (sm_model.h).
RANDOM_DATA_TENSOR_EFFICIENCY = zarn_emulator.chip_constant("random_data_tensor_efficiency")


def model_step_with_band(*args, **kwargs):
    """model_step, and its band: `time_us_band` gives each time at the optimistic ends of the brackets
    of the model's constants (the tensor pipe at its rate with zero operands, the whole L2 at the
    higher measurement) and at their pessimistic ends (random operands, the lower L2 measurement),
    `tflops_band` the TFLOPS the other way."""
    nominal = model_step(*args, **kwargs)
    random_data = model_step(*args, **{**kwargs, "trace_path": None,
                                       "tensor_data_efficiency": RANDOM_DATA_TENSOR_EFFICIENCY,
                                       "l2_chip_bytes_per_clock": chip.L2_CHIP_BYTES_PER_CLOCK[0]})
    nominal["time_us_band"] = {k: [v, random_data["time_us"][k]] for k, v in nominal["time_us"].items()}
    nominal["tflops_band"] = [random_data["tflops"], nominal["tflops"]]
    return nominal


def band(values, digits=1):
    low, high = values
    return f"{low:.{digits}f}-{high:.{digits}f}"


# The standard cases, 4k context, one KV head, bf16 queries: (batch, new tokens, query heads, cache).
# A bf16 cache at heads 16, 32, 64, 128, one and two new tokens, batch 128 and 132; an FP8 cache at
# batch 128, one new token.
STANDARD_CASES = ([(batch, q_len, heads, "bf16") for batch in (128, 132) for q_len in (1, 2)
                   for heads in (16, 32, 64, 128)] + [(128, 1, heads, "fp8") for heads in (16, 32, 64, 128)])


# A peer's published Hopper MLA decode kernel, run on the emulator through its own planner and
# launcher (emulator/peer) and replayed on the same SM model: its executable in the emulator's build,
# and what its authors measured on an H100 SXM at batch 128, 8k context, 128 heads, one new token,
# bf16 (the page size of that benchmark is not published).
PEERS = {"flashinfer-0.2.3": "flashinfer_0_2_3_test", "flashinfer-0.2.4": "flashinfer_0_2_4_test"}
PEER_PUBLISHED = {"batch": 128, "seqlen": 8192, "heads": 128, "tflops": {"flashinfer-0.2.3": 372, "flashinfer-0.2.4": 494}}


def peer_kv_limit(keys_per_cluster):
    """The peer planner's longest piece of keys, for the mean keys per cluster (its scheduler's f)."""
    for bound, limit in ((8, 32), (16, 64), (32, 128), (64, 192)):
        if keys_per_cluster <= bound:
            return limit
    return -(-keys_per_cluster // 256) * 256


def model_peer(peer, batch, seqlen, heads, page_size):
    """The peer's attention kernel predicted for `batch` requests of `seqlen` keys and one new token.
    Its planner gives each cluster of one (heads up to 64) or two thread blocks (more heads, 64 rows
    each) whole requests while none is longer than its piece limit; the busiest cluster's requests
    are emulated on a device of that cluster alone (its planner then plans them the same way) and
    its first block is replayed at the HBM share of a cluster when all clusters with work stream."""
    exe = ROOT / "emulator" / "build" / PEERS[peer]
    if not exe.exists():
        raise FileNotFoundError(f"skipped: cannot fetch flashinfer-python=={peer.split('-')[1]} (no {exe.name}; the "
                                "emulator's build fetches it where the package registry is reachable)")
    cluster = 2 if heads > 64 else 1
    clusters = chip.MULTIPROCESSORS // cluster
    if heads > 64 * cluster:
        raise ValueError(f"{heads} heads take several query tiles a cluster: not modelled for the peer")
    if seqlen > peer_kv_limit(-(-batch * seqlen // clusters)):
        raise ValueError("the peer's plan splits these requests' keys over clusters: not modelled for the peer")
    busiest = -(-batch // clusters)

    def replayed(share):
        out = subprocess.run([str(exe), "--model", str(busiest), str(seqlen), str(heads), str(page_size), str(cluster),
                              str(share)], capture_output=True, text=True, check=True).stdout
        return json.loads(out.strip().splitlines()[-1])

    # The share at the whole L2's high end, then at its low end (another run only where it differs).
    high, low = (chip.fair_share(cluster, min(clusters, batch), l2) for l2 in reversed(chip.L2_CHIP_BYTES_PER_CLOCK))
    block = replayed(high)
    pessimistic = block if low == high else replayed(low)
    flop = FLOP_PER_KEY_ROW * heads * batch * seqlen
    clocks = [chip.LAUNCH_CLOCKS + block["cycles"], chip.LAUNCH_CLOCKS + pessimistic["cycles_random_data"]]
    return {"attention_us": chip.us(clocks[0]), "attention_us_band": [chip.us(c) for c in clocks],
            "tflops": flop / (clocks[0] / chip.CLOCK_HZ) / 1e12,
            "tflops_band": [flop / (c / chip.CLOCK_HZ) / 1e12 for c in reversed(clocks)],
            "busiest_cluster_requests": busiest, "block": block}


def peer_comparison(peers, cases, json_output):
    """Our attention kernel and layer (attention and combine) against each peer's kernel, in one run
    of the model: per case (batch, context, heads, page size), one new token, bf16; the ratio is the
    peer's time over our layer's."""
    if not json_output:
        print(f"{'batch':>5} {'keys':>5} {'heads':>5} {'page':>4} {'ours us':>8} {'layer':>6} {'TFLOPS':>6} " +
              " ".join(f"{p + ' us':>18} {'TFLOPS':>6} {'ratio':>6}" for p in peers))
    for batch, seqlen, heads, page_size in cases:
        print(f"model_decode: {batch} x {seqlen} keys, {heads} heads, pages of {page_size}", file=sys.stderr)
        ours = model_step_with_band([seqlen] * batch, 1, heads, 1, torch.bfloat16, False, page_size)
        t = ours["time_us"]
        # A layer's share of a step: the attention and the combine (the plan is once a step, as the
        # peer's, which runs on the host).
        record = {"batch": batch, "seqlen": seqlen, "heads": heads, "page_size": page_size,
                  "ours": {"attention_us": t["attention"], "layer_us": t["attention"] + t["combine"],
                           "layer_us_band": [sum(ours["time_us_band"][k][i] for k in ("attention", "combine"))
                                             for i in (0, 1)],
                           "step_us": t["step"], "tflops": ours["tflops"], "tflops_band": ours["tflops_band"]}}
        for peer in peers:
            r = model_peer(peer, batch, seqlen, heads, page_size)
            # How many times the peer's kernel (its merge included) takes our layer's time.
            r["ratio"] = r["attention_us"] / record["ours"]["layer_us"]
            r["ratio_band"] = [p / o for p, o in zip(r["attention_us_band"], record["ours"]["layer_us_band"])]
            published = PEER_PUBLISHED["tflops"][peer]
            if (batch, seqlen, heads) == (PEER_PUBLISHED["batch"], PEER_PUBLISHED["seqlen"], PEER_PUBLISHED["heads"]):
                r["published_tflops"] = published
                r["error"] = r["tflops"] / published - 1
                r["error_band"] = [t / published - 1 for t in r["tflops_band"]]
            record[peer] = r
        if json_output:
            print(json.dumps(record))
            continue
        row = (f"{batch:>5} {seqlen:>5} {heads:>5} {page_size:>4} {record['ours']['attention_us']:>8.1f} "
               f"{record['ours']['layer_us']:>6.1f} {record['ours']['tflops']:>6.0f} ")
        row += " ".join(f"{record[p]['attention_us']:>18.1f} {record[p]['tflops']:>6.0f} {record[p]['ratio']:>6.2f}"
                        for p in peers)
        row += "   ratio bands: " + ", ".join(band(record[p]["ratio_band"], 2) for p in peers)
        print(row)
        for p in peers:
            if "error" in record[p]:
                r = record[p]
                print(f"  {p}: predicted {r['tflops']:.0f} TFLOPS (band {band(r['tflops_band'], 0)}), published "
                      f"{r['published_tflops']} ({100 * r['error']:+.1f} %, band {100 * r['error_band'][0]:+.1f} to "
                      f"{100 * r['error_band'][1]:+.1f} %)")


def case_key(record):
    """A record's standard case; a record without a cache format is of a bf16 cache."""
    return record["batch"], record["q_len"], record["heads"], record.get("kv_dtype", "bf16")


def standard_case(n, case, where=""):
    batch, q_len, heads, kv_dtype = case
    print(f"model_decode: case {n} of {len(STANDARD_CASES)}{where}", file=sys.stderr)
    started = time.monotonic()
    r = model_step_with_band([4096] * batch, q_len, heads, 1, torch.bfloat16, False, fp8=kv_dtype == "fp8")
    r.update(batch=batch, q_len=q_len, heads=heads, kv_dtype=kv_dtype, model_seconds=time.monotonic() - started)
    return r


def sweep(plot_path, json_output):
    """The standard cases: a table (or JSON lines), timed, and the roofline drawn to `plot_path`."""
    results = []
    if not json_output:
        print(f"{'batch':>5} {'q-len':>5} {'heads':>5} {'cache':>5} {'step us':>8} {'band':>13} {'attention':>9} "
              f"{'GB/s':>6} {'TFLOPS':>6}  bound {'model s':>8}")
    for n, case in enumerate(STANDARD_CASES, 1):
        r = standard_case(n, case)
        results.append(r)
        if json_output:
            print(json.dumps(r))
        else:
            print(f"{r['batch']:>5} {r['q_len']:>5} {r['heads']:>5} {r['kv_dtype']:>5} {r['time_us']['step']:>8.1f} "
                  f"{band(r['time_us_band']['step']):>13} "
                  f"{r['time_us']['attention']:>9.1f} {r['gbps']:>6.0f} {r['tflops']:>6.0f}  {r['bound']:<6}"
                  f"{r['model_seconds']:>8.1f}")
    if plot_path:
        draw_roofline(results, plot_path)


ROOT = pathlib.Path(__file__).resolve().parent.parent


def sweep_of_revision(rev):
    """The standard cases as commit `rev`'s model predicts them: its tree is exported to
    build/compare/<commit>, its module and emulator built there once, and its own sweep run."""
    found = subprocess.run(["git", "rev-parse", "--verify", "--quiet", f"{rev}^{{commit}}"], cwd=ROOT,
                           capture_output=True, text=True)
    if found.returncode != 0:
        sys.exit(f"model_decode: error: argument --compare: no commit {rev!r} in this checkout")
    commit = found.stdout.strip()
    tree = ROOT / "build" / "compare" / commit
    native = tree / "emulator" / "python" / "zarn_emulator" / "_native.so"
    if not native.exists():
        print(f"model_decode: building {commit[:12]} in {tree}", file=sys.stderr)
        tree.mkdir(parents=True, exist_ok=True)
        archive = subprocess.run(["git", "archive", commit], cwd=ROOT, check=True, capture_output=True).stdout
        subprocess.run(["tar", "-x", "-C", str(tree)], input=archive, check=True)
        subprocess.run([sys.executable, "setup.py", "-q", "build_ext"], cwd=tree, check=True, stdout=subprocess.DEVNULL)
        import cutlass_library
        cutlass_include = pathlib.Path(cutlass_library.__file__).parent / "source" / "include"
        nvcc = subprocess.run(["which", "nvcc"], check=True, capture_output=True, text=True).stdout.strip()
        subprocess.run(["cmake", "-S", "emulator", "-B", "emulator/build", "-DCMAKE_BUILD_TYPE=Release",
                        f"-DCUTLASS_INCLUDE={cutlass_include}", f"-DCMAKE_CUDA_COMPILER={nvcc}",
                        f"-DPython3_EXECUTABLE={sys.executable}", f"-DMODULE_BUILD_DIR={tree / 'build'}"],
                       cwd=tree, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "emulator/build", "--target", "zarn_emulator_native", "-j",
                        os.environ.get("MAX_JOBS", str(os.cpu_count()))], cwd=tree, check=True, stdout=subprocess.DEVNULL)
    # The revision's own package, beside its extension module, so that its emulator's front meets
    # the package it was written against and not the one installed.
    subprocess.run([sys.executable, "setup.py", "-q", "build_py"], cwd=tree, check=True, stdout=subprocess.DEVNULL)
    package = next((tree / "build").glob("lib.*"))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tree / "emulator" / "python"), str(package),
                                                       os.environ.get("PYTHONPATH", "")]))
    print(f"model_decode: the standard cases at {commit[:12]}", file=sys.stderr)
    out = subprocess.run([sys.executable, str(tree / "bench" / "model_decode.py"), "--sweep", "--json"], cwd=tree, env=env,
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    return commit, [json.loads(line) for line in out.splitlines() if line.startswith("{")]


def compare(rev):
    """The standard cases at `rev` and here, side by side: step times and their ratio (before / after,
    above 1 when this checkout is faster), and the attention kernel's KV bandwidth. A case that `rev`
    does not run shows "-" before."""
    commit, before = sweep_of_revision(rev)
    after = [standard_case(n, case, " here") for n, case in enumerate(STANDARD_CASES, 1)]
    print(f"predicted step times (us) at {commit[:12]} and in this checkout; KV GB/s of the attention kernel "
          f"(the model's HBM: {chip.HBM_BYTES_PER_S / 1e9:.0f} GB/s)")
    print(f"{'batch':>5} {'q-len':>5} {'heads':>5} {'cache':>5} {'before':>8} {'after':>8} {'speed-up':>8} {'KV GB/s':>8} "
          f"{'of HBM':>7}  bound")
    before = {case_key(r): r for r in before}
    for case, a in zip(STANDARD_CASES, after):
        b = before.get(case)
        step_a = a["time_us"]["step"]
        step_b, ratio = (f"{b['time_us']['step']:>8.1f}", f"{b['time_us']['step'] / step_a:>8.3f}") if b else ("-", "-")
        print(f"{case[0]:>5} {case[1]:>5} {case[2]:>5} {case[3]:>5} {step_b:>8} {step_a:>8.1f} {ratio:>8} "
              f"{a['kv_gbps']:>8.0f} {a['kv_gbps'] * 1e9 / chip.HBM_BYTES_PER_S:>7.1%}  {a['bound']}")


def mixed_lengths_comparison(json_output):
    """120 one-token requests and 8 four-token ones (every 16th from the fourth), 4k keys, 128 heads,
    a bf16 cache, causal: in one call of flat tokens; the same batch padded to 4 tokens in today's
    call of equal lengths; and the rows' own work, the two groups each in a call of equal lengths."""
    lens = [4 if i % 16 == 3 else 1 for i in range(128)]
    common = dict(heads=128, kv_heads=1, dtype=torch.bfloat16, causal=True)
    cases = {
        "mixed": lambda: model_step([4096] * 128, 4, query_lens=lens, **common),
        "padded": lambda: model_step([4096] * 128, 4, **common),
        "ones": lambda: model_step([4096] * 120, 1, **common),
        "fours": lambda: model_step([4096] * 8, 4, **common),
    }
    results = {}
    for n, (name, run) in enumerate(cases.items(), 1):
        print(f"model_decode: mixed lengths, case {n} of {len(cases)} ({name})", file=sys.stderr)
        results[name] = run()["time_us"]
    rows_work = {k: results["ones"][k] + results["fours"][k] for k in ("attention", "step")}
    if json_output:
        print(json.dumps({**results, "rows_work": rows_work}))
        return
    print("predicted times (us), 120 x 1 + 8 x 4 new tokens, 4k keys, 128 heads, bf16 cache, causal")
    print(f"{'':>34} {'attention':>9} {'step':>8}")
    for label, t in (("one call of flat tokens", results["mixed"]), ("padded to 4 tokens", results["padded"]),
                     ("the rows' work (two calls)", rows_work)):
        print(f"{label:>34} {t['attention']:>9.1f} {t['step']:>8.1f}")
    for k in ("attention", "step"):
        print(f"{k}: flat / rows' work {results['mixed'][k] / rows_work[k]:.3f}, "
              f"padded / flat {results['padded'][k] / results['mixed'][k]:.3f}")


def pyplot():
    """matplotlib's pyplot, drawing to files; exits with the command to install it when missing."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        sys.exit("model_decode: --plot needs matplotlib: pip install -r bench/requirements.txt")
    return plt


def intensity(r):
    """FLOP per byte of KV cache read: every key row once per KV head, for all the head's query rows."""
    return FLOP_PER_KEY_ROW * r["q_len"] * r["heads"] / (HEAD_SIZE * (1 if r.get("kv_dtype") == "fp8" else 2))


def draw_roofline(results, path):
    """TFLOPS of the attention kernel over arithmetic intensity (FLOP per KV byte), with the roofs
    of HBM bandwidth and the dense BF16 tensor peak: a marker per batch and cache format (batch 132
    a little to the right of batch 128, so that neither hides the other), a label per point of batch
    128, and a note at each point that shared memory bounds."""
    plt = pyplot()
    peak_tflops = 989.4
    xs = [2 ** (i / 8) for i in range(8 * 3, 8 * 10 + 1)]
    fig, ax = plt.subplots(figsize=(8, 5))
    ax.plot(xs, [min(peak_tflops, x * 3.35e12 / 1e12) for x in xs], "k-", label="roof: 3.35 TB/s HBM, 989 TFLOPS")
    ax.plot(xs, [min(peak_tflops, x * chip.HBM_BYTES_PER_S / 1e12) for x in xs], "k--", lw=0.8,
            label="the model's HBM stream (90 %)")
    series = ((128, "bf16", "o", 1.0, "C0"), (132, "bf16", "s", 1.04, "C1"), (128, "fp8", "^", 1.0, "C2"))
    for batch, cache, marker, shift, colour in series:
        points = [(intensity(r) * shift, r["tflops"]) for r in results
                  if r["batch"] == batch and r.get("kv_dtype", "bf16") == cache]
        if points:
            ax.plot(*zip(*points), marker, ls="none", color=colour, mfc="none" if batch == 132 else colour,
                    label=f"modelled: batch {batch}, {cache} cache, 4k context")
    labels = {}
    for r in results:
        if r["batch"] == 128:
            cache = r.get("kv_dtype", "bf16")
            labels.setdefault((intensity(r), r["tflops"], cache), []).append(f"h{r['heads']} q{r['q_len']}")
    for (x, tflops, cache), names in labels.items():
        ax.annotate(", ".join(names), (x, tflops), textcoords="offset points", fontsize=7,
                    xytext=(-6, 7) if cache == "fp8" else (6, -11), ha="right" if cache == "fp8" else "left")
    for r in results:
        if r["bound"] == "shared":
            ax.annotate("bound by the SMs' shared-memory port:\nevery query tile reads each key block there",
                        (intensity(r), r["tflops"]), textcoords="offset points", xytext=(-150, 30), fontsize=7,
                        arrowprops=dict(arrowstyle="->", lw=0.6))
            break
    ax.set(xscale="log", yscale="log", xlabel="FLOP per byte of KV cache", ylabel="attention TFLOPS",
           title="MLA decode on a modelled H800 SXM (predictions)")
    ax.legend(fontsize=7, loc="lower right", title="labels hN qM: N query heads, M new tokens a sequence",
              title_fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    print(f"model_decode: roofline written to {path}", file=sys.stderr)


def power_of_two_page(text):
    n = int(text)
    if n < 1 or n > 256 or n & (n - 1):
        raise argparse.ArgumentTypeError(f"a page is a power of two from 1 to 256 tokens, got {n}")
    return n


def at_least(least):
    def count(text):
        n = int(text)
        if n < least:
            raise argparse.ArgumentTypeError(f"must be at least {least}, got {n}")
        return n
    return count


def lengths_list(text):
    try:
        lengths = [int(n) for n in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"comma-separated whole numbers, got {text!r}") from None
    if not lengths or min(lengths) < 0:
        raise argparse.ArgumentTypeError(f"lengths are 0 or more, got {text!r}")
    return lengths


def add_sensitivity_arguments(parser):
    """The options of the sensitivity runs, which both predictors take."""
    parser.add_argument("--conversion-clocks", type=int, default=1, metavar="N",
                        help="a sensitivity run: the clocks a scheduler takes per warp conversion (an uncalibrated "
                             "rate; default 1, as any ALU instruction)")


def check_sensitivity_arguments(parser, a):
    if a.conversion_clocks < 1:
        parser.error("--conversion-clocks is at least 1")


def sensitivity_constants(a):
    """The SM constants of the cycle model that the sensitivity options set (zarn_emulator.model_constants)."""
    return {"conversion_interval": a.conversion_clocks}


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--batch", type=at_least(1), help="sequences in the step (with --seqlen)")
    parser.add_argument("--seqlen", type=at_least(0), help="KV tokens of every sequence (with --batch)")
    parser.add_argument("--seqlens", type=lengths_list, help="comma-separated lengths of the sequences, instead of "
                                                             "--batch and --seqlen")
    parser.add_argument("--q-len", type=at_least(1), default=1, help="new query tokens a sequence (default: %(default)s)")
    parser.add_argument("--query-lens", type=lengths_list, help="comma-separated new tokens of each sequence (flat "
                                                                "tokens of mixed lengths), instead of --q-len")
    parser.add_argument("--mixed-lengths", action="store_true", help="the mixed query lengths comparison")
    parser.add_argument("--heads", type=at_least(1), help="query heads of the layer")
    parser.add_argument("--kv-heads", type=at_least(1), default=1, help="KV heads of the cache; divides --heads (default: %(default)s)")
    parser.add_argument("--dtype", choices=("bf16", "fp16"), default="bf16", help="the query's element type (default: %(default)s)")
    parser.add_argument("--causal", action="store_true", help="causal among the new tokens (with --q-len above 1)")
    parser.add_argument("--page-size", type=power_of_two_page, default=PAGE_SIZE,
                        help="tokens per cache page, a power of two from 1 to 256 (default: %(default)s)")
    parser.add_argument("--kv-dtype", choices=("same", "fp8"), default="same",
                        help="the cache in the query's dtype, or FP8 (e4m3) with a scale (default: %(default)s)")
    parser.add_argument("--json", action="store_true", help="one JSON record a case instead of the table")
    parser.add_argument("--peer", choices=sorted(PEERS), action="append",
                        help="also predict this peer's kernel (repeatable): on the case given, else on the standard "
                             "one-token bf16 cases and the peer's published case at pages of 1 and 64")
    parser.add_argument("--sweep", action="store_true", help="the table of the standard cases")
    parser.add_argument("--compare", metavar="REV", help="the standard cases at commit REV and here, with the ratios")
    parser.add_argument("--plot", metavar="FILE.png", help="with --sweep: draw the roofline of the cases (matplotlib)")
    parser.add_argument("--trace", metavar="FILE", help="write the timeline of one thread block over 30 key blocks "
                                                        "(Chrome trace, Perfetto): a track per warp and per resource")
    add_sensitivity_arguments(parser)
    a = parser.parse_args()
    if a.plot and not a.sweep:
        parser.error("--plot goes with --sweep")
    check_sensitivity_arguments(parser, a)
    if a.compare and a.conversion_clocks != 1:
        parser.error("--compare runs the model's defaults at both revisions")
    if a.sweep or a.compare or a.mixed_lengths:
        return parser, a
    if a.peer and (a.batch, a.seqlen, a.heads) == (None, None, None):
        return parser, a  # the standard cases and the published one
    if a.seqlens is None and (a.batch is None or a.seqlen is None):
        parser.error("give --batch and --seqlen, or --seqlens")
    if a.heads is None:
        parser.error("give --heads")
    if a.heads % a.kv_heads:
        parser.error(f"--kv-heads {a.kv_heads} does not divide --heads {a.heads}")
    lengths = a.seqlens if a.seqlens is not None else [a.seqlen] * a.batch
    if a.query_lens is not None:
        if len(a.query_lens) != len(lengths):
            parser.error(f"--query-lens gives {len(a.query_lens)} lengths for {len(lengths)} sequences")
        if max(a.query_lens) < 1:
            parser.error("--query-lens: at least one sequence has new tokens")
        a.q_len = max(a.query_lens)
    return parser, a


def main():
    parser, a = arguments()
    with zarn_emulator.model_constants(**sensitivity_constants(a)):
        run(parser, a)


def run(parser, a):
    if a.sweep:
        if a.plot:
            pyplot()  # before the sweep's minutes, not after them
        sweep(a.plot, a.json)
        return
    if a.compare:
        compare(a.compare)
        return
    if a.peer:
        if a.batch is not None and a.seqlen is not None and a.heads is not None:
            cases = [(a.batch, a.seqlen, a.heads, a.page_size)]
        else:
            cases = [(128, 4096, heads, PAGE_SIZE) for heads in (16, 32, 64, 128)] + [
                (PEER_PUBLISHED["batch"], PEER_PUBLISHED["seqlen"], PEER_PUBLISHED["heads"], page) for page in (1, 64)]
        try:
            peer_comparison(a.peer, cases, a.json)
        except FileNotFoundError as e:
            print(e)
        return
    if a.mixed_lengths:
        mixed_lengths_comparison(a.json)
        return
    lengths = a.seqlens if a.seqlens is not None else [a.seqlen] * a.batch
    dtype = torch.bfloat16 if a.dtype == "bf16" else torch.float16
    try:
        result = model_step_with_band(lengths, a.q_len, a.heads, a.kv_heads, dtype, a.causal and a.q_len > 1, a.page_size,
                            a.kv_dtype == "fp8", progress=lambda text: print(f"model_decode: {text}", file=sys.stderr),
                            trace_path=a.trace, query_lens=a.query_lens)
    except (ValueError, RuntimeError) as e:
        parser.error(f"this case cannot be modelled: {e}")
    if a.trace:
        print(f"model_decode: the timeline of one thread block written to {a.trace} (chrome://tracing or Perfetto; "
              "times in clocks)", file=sys.stderr)
    if a.json:
        print(json.dumps(result))
        return
    t, b = result["time_us"], result["time_us_band"]
    print(f"predicted on a modelled H800 SXM: planner {t['planner']:.1f} us, attention {t['attention']:.1f} us, "
          f"combine {t['combine']:.1f} us, step {t['step']:.1f} us")
    print(f"with random data in the tensor pipe (the other end of its rate's bracket): attention {band(b['attention'])} us, "
          f"step {band(b['step'])} us")
    print(f"{result['gbps']:.0f} GB/s of KV cache, {result['tflops']:.0f} TFLOPS; bound: {result['bound']}; "
          "busy per key block: " + ", ".join(f"{r} {v:.0%}" for r, v in result["busy"].items()))


if __name__ == "__main__":
    main()
