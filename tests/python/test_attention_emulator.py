"""The module's planner, attention and combine kernels on the CPU emulator of their PTX, through the
module's own launchers, against attention computed in float64 from its definition."""

import math

import pytest
import torch

import zarn_emulator
import zarn_mla
from attention_cases import (EMULATOR_CASES, EXTREME_SCALE_CASES, FP8_CASES, NUMERIC_CASES, PAGE_SIZE_CASES,
                             STALE_SCHEDULE_CASES)
from zarn_reference import assert_lse_close, assert_out_close, host_plan, make_case, plain_attention, quantised

SCALE = 576**-0.5


def run(dtype, lengths, q_seq_len, heads_q, heads_k, causal, num_sm=132, q_transform=None, page_size=64,
        fp8_scale=None):
    """The case on the emulator; with `fp8_scale`, its cache quantised to FP8 with that scale, and the
    inputs returned with the cache it stands for."""
    q, kcache, seqlens, block_table = make_case(len(lengths), q_seq_len, heads_q, heads_k, list(lengths), dtype,
                                                page_size=page_size)
    if q_transform:
        q = q_transform(q)
    cache, cache_format = kcache, {}
    if fp8_scale is not None:
        cache, kcache = quantised(kcache, fp8_scale)
        cache_format = {"kv_scale": torch.tensor([fp8_scale])}
    schedule = zarn_emulator.plan(seqlens, q_seq_len, heads_q, heads_k, num_sm=num_sm)
    out, lse = zarn_emulator.attend(q, cache, seqlens, block_table, schedule, softmax_scale=SCALE, causal=causal,
                                    **cache_format)
    assert zarn_emulator.last_error_count() == 0, zarn_emulator.last_report()
    return (q, kcache, seqlens, block_table), schedule, out, lse


def check_against_definition(inputs, out, lse, causal):
    q, kcache, seqlens, block_table = inputs
    want_out, want_lse = plain_attention(q, kcache, seqlens, block_table, SCALE, causal)
    assert out.dtype == q.dtype and out.shape == (q.shape[0], q.shape[1], q.shape[2], 512)
    assert lse.dtype == torch.float32 and lse.shape == (q.shape[0], q.shape[2], q.shape[1])
    assert_out_close(out, want_out)
    assert_lse_close(lse, want_lse)


@pytest.mark.parametrize("dtype, lengths, q_seq_len, heads_q, heads_k, causal", [c[1:] for c in NUMERIC_CASES],
                         ids=[c[0] for c in NUMERIC_CASES])
def test_numerics_of_the_device_cases(dtype, lengths, q_seq_len, heads_q, heads_k, causal):
    inputs, _, out, lse = run(dtype, lengths, q_seq_len, heads_q, heads_k, causal)
    check_against_definition(inputs, out, lse, causal)


@pytest.mark.parametrize("dtype, lengths, q_seq_len, heads_q, heads_k, causal, num_sm",
                         [c[1:] for c in EMULATOR_CASES], ids=[c[0] for c in EMULATOR_CASES])
def test_numerics_of_schedules_other_devices_pick(dtype, lengths, q_seq_len, heads_q, heads_k, causal, num_sm):
    inputs, (metadata, num_splits), out, lse = run(dtype, lengths, q_seq_len, heads_q, heads_k, causal, num_sm)
    check_against_definition(inputs, out, lse, causal)
    pieces = (num_splits[1:] - num_splits[:-1]).tolist()
    if num_sm < 132:
        assert max(pieces) > 1, "the case is meant to split a sequence"
        starts_mid_sequence = (metadata[:, 1] % 64 == 0) & (metadata[:, 1] > 0)
        assert bool(starts_mid_sequence.any()), "a partition should start inside a sequence"


@pytest.mark.parametrize("dtype, lengths, q_seq_len, heads_q, heads_k, causal, page_size, num_sm",
                         [c[1:] for c in PAGE_SIZE_CASES], ids=[c[0] for c in PAGE_SIZE_CASES])
def test_numerics_of_every_page_size(dtype, lengths, q_seq_len, heads_q, heads_k, causal, page_size, num_sm):
    inputs, (_, num_splits), out, lse = run(dtype, lengths, q_seq_len, heads_q, heads_k, causal, num_sm,
                                            page_size=page_size)
    assert inputs[1].shape[1] == page_size
    check_against_definition(inputs, out, lse, causal)
    if num_sm < 132:
        assert int((num_splits[1:] - num_splits[:-1]).max()) > 1, "the case is meant to split a sequence"


@pytest.mark.parametrize("page_size", [1, 16, 64, 256])
def test_each_kv_byte_is_read_once_per_query_tile_whatever_the_page_size(page_size):
    lengths = [300, 70, 1]
    inputs, _, _, _ = run(torch.bfloat16, lengths, 1, 128, 1, False, page_size=page_size)
    assert zarn_emulator.last_launches()[0]["grid"][0] == 2, "two query tiles"
    (requested, distinct), _ = zarn_emulator.last_bytes_read("kv_cache")
    assert distinct == sum(lengths) * 576 * 2
    assert requested == 2 * distinct


@pytest.mark.parametrize("dtype, lengths, q_seq_len, heads_q, heads_k, causal, page_size, scale, num_sm",
                         [c[1:] for c in FP8_CASES], ids=[c[0] for c in FP8_CASES])
def test_numerics_of_fp8_caches(dtype, lengths, q_seq_len, heads_q, heads_k, causal, page_size, scale, num_sm):
    """Against float64 attention over the dequantised cache, with the 16-bit path's tolerances: the
    FP8 rounding is the cache's, not the kernel's."""
    inputs, schedule, out, lse = run(dtype, lengths, q_seq_len, heads_q, heads_k, causal, num_sm,
                                     page_size=page_size, fp8_scale=scale)
    check_against_definition(inputs, out, lse, causal)
    (requested, distinct), _ = zarn_emulator.last_bytes_read("kv_cache")
    assert distinct == sum(lengths) * heads_k * 576  # one byte an element
    # Once per query tile: up to 32 rows one tile of 16 or 32, beyond that tiles of 64.
    query_tiles = zarn_emulator.last_launches()[0]["grid"][0]
    assert query_tiles == math.ceil(q_seq_len * heads_q / heads_k / 64)
    assert requested == query_tiles * distinct
    if num_sm < 132:
        assert int((schedule[1][1:] - schedule[1][:-1]).max()) > 1, "the case is meant to split a sequence"


def test_fp8_with_bf16_queries_far_outside_the_half_range():
    """An FP8 cache's products take fp16 inputs, a bf16 query each row scaled by a power of two:
    query heads from 2^-60 to 2^60 times the usual values (one-hot and near-uniform softmax rows),
    one of them with an element 2^20 times its others, match float64 attention."""
    def spread(q):
        factors = torch.tensor([2.0 ** (8 * h - 60) for h in range(q.shape[2])])
        q = (q.double() * factors.view(1, 1, -1, 1)).to(torch.bfloat16)
        q[:, :, 3, 7] = q[:, :, 3, 7].double().mul(2.0 ** 20).to(torch.bfloat16)
        return q
    inputs, _, out, lse = run(torch.bfloat16, [300, 65], 1, 16, 1, False, q_transform=spread, fp8_scale=0.05)
    check_against_definition(inputs, out, lse, False)


def test_fp8_error_against_the_cache_it_was_quantised_from():
    """What an engine gives up by keeping the cache in FP8: the output against float64 attention
    over the 16-bit cache it was quantised from, relative to the largest output (printed for the
    record; bounded by the e4m3 rounding of the keys and values)."""
    q, kcache, seqlens, block_table = make_case(3, 1, 16, 1, [2000, 700, 64], torch.bfloat16)
    schedule = zarn_emulator.plan(seqlens, 1, 16, 1)
    want_out, _ = plain_attention(q, kcache, seqlens, block_table, SCALE, False)
    scale = float(kcache.float().nan_to_num().abs().max()) / 448
    stored, _ = quantised(kcache, scale)
    out, _ = zarn_emulator.attend(q, stored, seqlens, block_table, schedule, softmax_scale=SCALE,
                                  kv_scale=torch.tensor([scale]))
    error = float((out.double() - want_out).abs().max() / want_out.abs().max())
    print(f"FP8 cache against its bf16 source: largest error {error:.4f} of the largest output")
    assert error < 2**-3  # e4m3 keeps 3 mantissa bits


def test_a_padded_query_row_stride():
    def padded(q):
        wide = torch.zeros(*q.shape[:-1], 640, dtype=q.dtype)
        wide[..., :576] = q
        return wide[..., :576]

    inputs, _, out, lse = run(torch.bfloat16, [300, 64], 1, 16, 1, False, q_transform=padded)
    assert inputs[0].stride(2) == 640
    check_against_definition(inputs, out, lse, False)


def test_rows_of_length_zero_give_zero_output_and_infinite_lse():
    _, _, out, lse = run(torch.bfloat16, [0, 200, 0], 2, 16, 1, True)
    for i in (0, 2):
        assert torch.equal(out[i], torch.zeros_like(out[i]))
        assert bool((lse[i] == math.inf).all())


@pytest.mark.parametrize("q_seq_len, heads_q", [(0, 16), (2, 0)])
def test_an_empty_query_gives_empty_results(q_seq_len, heads_q):
    q, kcache, seqlens, block_table = make_case(2, 1, 16, 1, [70, 3], torch.bfloat16)
    schedule = zarn_emulator.plan(seqlens, 1, 16, 1)
    q = q.new_empty(2, q_seq_len, heads_q, 576)
    out, lse = zarn_emulator.attend(q, kcache, seqlens, block_table, schedule, softmax_scale=SCALE)
    assert out.shape == (2, q_seq_len, heads_q, 512) and lse.shape == (2, heads_q, q_seq_len)


def test_results_are_bitwise_repeatable_on_any_number_of_host_threads():
    q, kcache, seqlens, block_table = make_case(3, 2, 32, 1, [900, 5, 300], torch.float16)
    schedule = zarn_emulator.plan(seqlens, 2, 32, 1, num_sm=7)
    first = zarn_emulator.attend(q, kcache, seqlens, block_table, schedule, softmax_scale=SCALE, causal=True)
    try:
        zarn_emulator.configure(workers=1)
        again = zarn_emulator.attend(q, kcache, seqlens, block_table, schedule, softmax_scale=SCALE, causal=True)
    finally:
        zarn_emulator.configure()
    assert torch.equal(first[0], again[0]) and torch.equal(first[1], again[1])


def test_planner_kernel_equals_the_host_walk_for_random_batches():
    gen = torch.Generator().manual_seed(3)
    for _ in range(20):
        batch = int(torch.randint(1, 600, (1,), generator=gen))
        lengths = torch.randint(0, 20000, (batch,), generator=gen, dtype=torch.int32)
        heads_kv = int(torch.randint(1, 4, (1,), generator=gen))
        num_sm = int(torch.randint(heads_kv, 161, (1,), generator=gen))
        metadata, num_splits = zarn_emulator.plan(lengths, 1, 16 * heads_kv, heads_kv, num_sm=num_sm)
        table, splits = host_plan(lengths.tolist(), num_sm // heads_kv)
        assert torch.equal(metadata[:, :5], table[:, :5]) and torch.equal(num_splits, splits)


def test_the_report_counts_the_launches_of_a_step():
    run(torch.bfloat16, [130], 1, 16, 1, False)
    report = zarn_emulator.last_report()
    assert "zarn_fwd_splitkv_mla_kernel" in report and "zarn_fwd_splitkv_mla_combine_kernel" in report
    assert "wgmma m64n64k16.bf16.SS: 108" in report  # 3 key blocks x 36 steps
    assert "read kv_cache: 149760 B" in report  # 130 tokens x 576 x 2 bytes, once


def valid_call():
    q, kcache, seqlens, block_table = make_case(2, 1, 16, 1, [70, 3], torch.bfloat16)
    schedule = zarn_emulator.plan(seqlens, 1, 16, 1)
    return dict(q=q, kv_cache=kcache, seqlens_k=seqlens, block_table=block_table, schedule=schedule,
                softmax_scale=SCALE)


# Beyond the entry's checks (the shared table, test_argument_checks.py), the emulator's front reads
# the lengths and the block table, which the device would otherwise read out of bounds.
REJECTIONS = [
    ("length_past_the_table", lambda a: {**a, "seqlens_k": torch.tensor([70, 10000], dtype=torch.int32)},
     "every length must be between 0 and 64 x"),
    ("negative_length", lambda a: {**a, "seqlens_k": torch.tensor([70, -1], dtype=torch.int32)},
     "every length must be between 0 and 64 x"),
    ("page_outside_the_cache", lambda a: {**a, "block_table": a["block_table"] + 1000}, "reaches a page outside"),
]


@pytest.mark.parametrize("change, message", [r[1:] for r in REJECTIONS], ids=[r[0] for r in REJECTIONS])
def test_contents_the_kernels_cannot_take_are_python_errors(change, message):
    with pytest.raises(ValueError, match=message.replace("[", r"\[").replace("]", r"\]").replace(".", r"\.")):
        zarn_emulator.attend(**change(valid_call()))


def test_calls_from_several_threads_give_the_results_of_calls_one_at_a_time():
    import concurrent.futures

    calls = [valid_call() for _ in range(2)]
    calls[1]["schedule"] = zarn_emulator.plan(calls[1]["seqlens_k"], 1, 16, 1, num_sm=5)
    alone = [zarn_emulator.attend(**c) for c in calls]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        together = list(pool.map(lambda c: zarn_emulator.attend(**c), calls * 2))
    for (out, lse), (want_out, want_lse) in zip(together, alone * 2):
        assert torch.equal(out, want_out) and torch.equal(lse, want_lse)


# At 1e37 the largest scaled score overflows float32: the output is still the one-hot softmax, and
# the log-sum-exp is what float32 makes of the true value (inf where that is beyond its range).
@pytest.mark.parametrize("scale", [1e30, 1e37])
def test_scales_that_overflow_the_scores_give_a_one_hot_softmax(scale):
    q, kcache, seqlens, block_table = make_case(2, 1, 16, 1, [70, 130], torch.bfloat16)
    schedule = zarn_emulator.plan(seqlens, 1, 16, 1, num_sm=3)
    out, lse = zarn_emulator.attend(q, kcache, seqlens, block_table, schedule, softmax_scale=scale)
    assert not out.isnan().any() and not lse.isnan().any()
    want_out, want_lse = plain_attention(q, kcache, seqlens, block_table, scale, False)
    assert_out_close(out, want_out)
    torch.testing.assert_close(lse, want_lse.float(), rtol=1e-5, atol=0)


# A step under an address-space limit: every worker the host cannot hold is left out, and a block
# it cannot hold at all is a MemoryError naming the sizes, never an abort of the process.
MEMORY_LIMITED_STEP = """
import resource, sys, torch
sys.path.insert(0, {tests!r})
import zarn_emulator
from zarn_reference import make_case
q, kv, seqlens, block_table = make_case(2, 1, 16, 1, [3000, 700], torch.bfloat16)
schedule = zarn_emulator.plan(seqlens, 1, 16, 1)
mapped = int(next(line for line in open("/proc/self/status") if line.startswith("VmSize")).split()[1]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (mapped + {extra_mib} * 2**20,) * 2)
zarn_emulator.configure(workers=1000)
try:
    out, lse = zarn_emulator.attend(q, kv, seqlens, block_table, schedule, softmax_scale=0.04)
    print("ran", tuple(out.shape))
except MemoryError as error:
    print("MemoryError:", error)
"""


@pytest.mark.parametrize("extra_mib, outcome", [(40, "MemoryError: attend ran out of host memory"),
                                                (400, "ran (2, 1, 16, 512)")], ids=["no room for a block", "room"])
def test_a_step_without_the_memory_for_its_workers_fails_cleanly(extra_mib, outcome):
    import pathlib
    import subprocess
    import sys

    script = MEMORY_LIMITED_STEP.format(tests=str(pathlib.Path(__file__).parent), extra_mib=extra_mib)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.startswith(outcome), run.stdout
    if "MemoryError" in outcome:
        assert "out of host memory" in run.stdout and "threads" in run.stdout


@pytest.mark.parametrize("dtype, lengths, q_seq_len, heads_q, cache, causal, softmax_scale, kv_scale, num_sm",
                         [c[1:] for c in EXTREME_SCALE_CASES], ids=[c[0] for c in EXTREME_SCALE_CASES])
def test_scales_far_from_one_give_what_float64_rounds_to(dtype, lengths, q_seq_len, heads_q, cache, causal,
                                                         softmax_scale, kv_scale, num_sm):
    q, kcache, seqlens, block_table = make_case(len(lengths), q_seq_len, heads_q, 1, list(lengths), dtype)
    extra, real = {}, kcache.double()
    if cache == "fp8":
        kcache = kcache.to(torch.float8_e4m3fn)
        extra, real = {"kv_scale": torch.tensor([kv_scale])}, kcache.double() * kv_scale
    schedule = zarn_emulator.plan(seqlens, q_seq_len, heads_q, 1, num_sm=num_sm)
    out, lse = zarn_emulator.attend(q, kcache, seqlens, block_table, schedule, softmax_scale=softmax_scale,
                                    causal=causal, **extra)
    want_out, want_lse = plain_attention(q, real, seqlens, block_table, softmax_scale, causal)
    assert not out.isnan().any() and not lse.isnan().any()
    # The output where its true value fits q's dtype; beyond that, the infinity it rounds to.
    rounded = want_out.to(dtype)
    assert torch.equal(out[rounded.isinf()], rounded[rounded.isinf()])
    fits = rounded.isfinite()
    assert_out_close(out[fits], want_out[fits])
    # The log-sum-exp as float32 holds the true value: infinite past its range.
    torch.testing.assert_close(lse, want_lse.float(), rtol=1e-5, atol=1e-5)


# The cache as engines allocate it: [pages, page_size, 576] for one KV head, and FP8 bytes in a
# uint8 tensor with kv_cache_dtype="fp8_e4m3". The same bytes as the four-dimensional cache, so the
# same results, to the bit.
@pytest.mark.parametrize("dtype, fp8, page_size", [(torch.bfloat16, False, 16), (torch.float16, True, 64),
                                                   (torch.bfloat16, True, 1)],
                         ids=["bf16_pages_of_16", "fp8_fp16_query", "fp8_pages_of_1"])
def test_three_dimensional_and_uint8_caches_are_the_cache_they_view(dtype, fp8, page_size):
    q, kcache, seqlens, block_table = make_case(2, 1, 64, 1, [300, 70], dtype, page_size=page_size)
    extra = {}
    if fp8:
        kcache, _ = quantised(kcache, 0.5)
        extra = {"kv_scale": torch.tensor([0.5])}
    schedule = zarn_emulator.plan(seqlens, 1, 64, 1, num_sm=5)
    want = zarn_emulator.attend(q, kcache, seqlens, block_table, schedule, softmax_scale=SCALE, **extra)
    engine_cache = kcache[:, :, 0]
    if fp8:
        engine_cache, extra = engine_cache.view(torch.uint8), {**extra, "kv_cache_dtype": "fp8_e4m3"}
    got = zarn_emulator.attend(q, engine_cache, seqlens, block_table, schedule, softmax_scale=SCALE, **extra)
    assert torch.equal(got[0], want[0]) and torch.equal(got[1], want[1])


def stale_call(call, planned_for, fresh):
    dtype, lengths, q_seq_len, heads_q, heads_k, page_size, fp8 = call
    q, kcache, seqlens, block_table = make_case(len(lengths), q_seq_len, heads_q, heads_k, lengths, dtype,
                                                page_size=page_size)
    extra = {}
    if fp8:
        kcache, _ = quantised(kcache, 0.5)
        extra = {"kv_scale": torch.tensor([0.5])}
    plan_lengths, plan_q_len, plan_heads_q, plan_heads_k = planned_for
    schedule = (zarn_emulator.plan(seqlens, q_seq_len, heads_q, heads_k, num_sm=6) if fresh else
                zarn_emulator.plan(torch.tensor(plan_lengths, dtype=torch.int32), plan_q_len, plan_heads_q,
                                   plan_heads_k, num_sm=6))
    return zarn_emulator.attend(q, kcache, seqlens, block_table, schedule, softmax_scale=SCALE,
                                causal=q_seq_len > 1, **extra)


# A schedule planned for other lengths or another head layout is caught on the device: its rows
# come back NaN, which check_schedule turns into an error; the schedule planned for the call passes.
@pytest.mark.parametrize("call, planned_for", [c[1:] for c in STALE_SCHEDULE_CASES],
                         ids=[c[0] for c in STALE_SCHEDULE_CASES])
def test_a_stale_schedule_is_reported(call, planned_for):
    out, lse = stale_call(call, planned_for, fresh=True)
    zarn_mla.check_schedule(lse)
    assert not out.isnan().any()
    out, lse = stale_call(call, planned_for, fresh=False)
    assert lse.isnan().any() and out.isnan().any()
    with pytest.raises(ValueError, match="the schedule was planned for other lengths or another head layout"):
        zarn_mla.check_schedule(lse)
