"""mha_fwd_kvcache_mla on an sm_90 device: every check in order, the mends, and the numerics."""

import pytest
import torch

import argument_cases
import zarn_mla
from argument_cases import DECODE_CHECKS, SCALE, Front
from attention_cases import FP8_CASES, NUMERIC_CASES, PAGE_SIZE_CASES
from cuda_graphs import captured
from zarn_reference import (assert_lse_close, assert_out_close, host_plan, make_case, plain_attention, quantised,
                            reference_attention)

pytestmark = pytest.mark.gpu

CUDA = Front(put=lambda t: t.cuda(), served="CUDA", elsewhere=lambda t: t.cpu())


def valid_args(dtype=torch.bfloat16, lengths=(70, 130), q_seq_len=1, heads_q=16, heads_k=1):
    args = argument_cases.valid_args(CUDA, dtype, lengths, q_seq_len, heads_q, heads_k)
    metadata, num_splits = zarn_mla.plan(args["seqlens_k"], q_seq_len, heads_q, heads_k)
    return {**args, "tile_scheduler_metadata": metadata, "num_splits": num_splits}


def call(args):
    return zarn_mla.ops.mha_fwd_kvcache_mla(**args)


def on_cpu(args):
    return {k: (v.cpu() if isinstance(v, torch.Tensor) else v) for k, v in args.items()}


def plain(args, causal=False):
    cpu = on_cpu(args)
    return plain_attention(cpu["q"], cpu["kcache"], cpu["seqlens_k"], cpu["block_table"], SCALE, causal)


# The whole table runs on the CPU against the check function (test_argument_checks.py); on the
# device, a few cases of each group end to end through the entry.
END_TO_END_CHECKS = ["key_dtype", "q_elsewhere", "q_last_stride", "block_table_int64", "q_rank_3", "head_size_v_multiple_of_32",
                     "empty_batch", "heads_do_not_divide", "vcache_shape", "seqlens_elsewhere", "metadata_16_columns",
                     "num_splits_noncontiguous", "head_size_512", "float32", "head_size_v_256", "vcache_copy",
                     "pages_of_32", "q_misaligned", "scale_rounds_to_zero", "float32_and_pages_of_32", "kcache_rank_3",
                     "rows_past_32_bits"]
CHECKS = [c for c in DECODE_CHECKS if c[0] in END_TO_END_CHECKS]


@pytest.mark.parametrize("break_args, message", [c[1:] for c in CHECKS], ids=[c[0] for c in CHECKS])
def test_checks_in_order(break_args, message):
    with pytest.raises(RuntimeError) as error:
        call(break_args(valid_args(), CUDA))
    assert message.format(device="CUDA") in str(error.value)


@pytest.mark.parametrize("dtype, lengths, q_seq_len, heads_q, heads_k, causal", [c[1:] for c in NUMERIC_CASES],
                         ids=[c[0] for c in NUMERIC_CASES])
def test_numerics_against_the_model_and_plain_attention(dtype, lengths, q_seq_len, heads_q, heads_k, causal):
    args = valid_args(dtype, lengths, q_seq_len, heads_q, heads_k)
    args["is_causal_"] = causal
    out, lse = call(args)
    torch.cuda.synchronize()
    cpu = on_cpu(args)
    model_out, model_lse = reference_attention(cpu["q"], cpu["kcache"], cpu["seqlens_k"], cpu["block_table"],
                                               cpu["tile_scheduler_metadata"], cpu["num_splits"], SCALE, causal)
    want_out, want_lse = plain(args, causal)
    assert out.dtype == dtype and out.shape == (len(lengths), q_seq_len, heads_q, 512)
    assert lse.dtype == torch.float32 and lse.shape == (len(lengths), heads_q, q_seq_len)
    assert_out_close(out.cpu(), model_out.double())
    assert_out_close(out.cpu(), want_out)
    assert_lse_close(lse.cpu(), want_lse)
    assert_lse_close(lse.cpu(), model_lse)


@pytest.mark.parametrize("dtype, lengths, q_seq_len, heads_q, heads_k, causal, page_size",
                         [c[1:-1] for c in PAGE_SIZE_CASES], ids=[c[0] for c in PAGE_SIZE_CASES])
def test_every_page_size_through_attend(dtype, lengths, q_seq_len, heads_q, heads_k, causal, page_size):
    check_attend_against_plain(dtype, lengths, q_seq_len, heads_q, heads_k, causal, page_size)


@pytest.mark.parametrize("dtype, lengths, q_seq_len, heads_q, heads_k, causal, page_size, scale",
                         [c[1:-1] for c in FP8_CASES], ids=[c[0] for c in FP8_CASES])
def test_fp8_caches_through_attend(dtype, lengths, q_seq_len, heads_q, heads_k, causal, page_size, scale):
    check_attend_against_plain(dtype, lengths, q_seq_len, heads_q, heads_k, causal, page_size, scale)


def check_attend_against_plain(dtype, lengths, q_seq_len, heads_q, heads_k, causal, page_size, fp8_scale=None):
    """zarn_mla.attend on the device against float64 attention over the cache (the dequantised one
    for an FP8 cache of scale `fp8_scale`)."""
    q, kcache, seqlens, block_table = make_case(len(lengths), q_seq_len, heads_q, heads_k, list(lengths), dtype,
                                                page_size=page_size)
    cache, real, cache_format = kcache, kcache, {}
    if fp8_scale is not None:
        cache, real = quantised(kcache, fp8_scale)
        cache_format = {"kv_scale": torch.tensor([fp8_scale], device="cuda")}
    schedule = zarn_mla.plan(seqlens.cuda(), q_seq_len, heads_q, heads_k)
    out, lse = zarn_mla.attend(q.cuda(), cache.cuda(), seqlens.cuda(), block_table.cuda(), schedule,
                               softmax_scale=SCALE, causal=causal, **cache_format)
    want_out, want_lse = plain_attention(q, real, seqlens, block_table, SCALE, causal)
    assert_out_close(out.cpu(), want_out)
    assert_lse_close(lse.cpu(), want_lse)


def test_matches_scaled_dot_product_attention_per_sequence():
    args = valid_args(torch.bfloat16, [300, 2100], 2, 32, 1)
    args["is_causal_"] = True
    out, _ = call(args)
    q, kcache, block_table = args["q"], args["kcache"], args["block_table"]
    for i, n in enumerate(args["seqlens_k"].tolist()):
        kv = kcache[block_table[i, : (n + 63) // 64].long()].reshape(-1, 576)[:n].float()
        mask = torch.arange(n, device="cuda")[None, :] <= (n - 2 + torch.arange(2, device="cuda"))[:, None]
        want = torch.nn.functional.scaled_dot_product_attention(
            q[i].float().transpose(0, 1), kv[None].expand(32, -1, -1), kv[None, :, :512].expand(32, -1, -1),
            attn_mask=mask, scale=SCALE).transpose(0, 1)
        assert_out_close(out[i].cpu(), want.cpu().double())


def test_unknown_param_and_repeated_runs_change_nothing():
    args = valid_args(torch.bfloat16, [3000, 1, 700], 2, 64, 1)
    first = call(args)
    again = call(args)
    args["unknown_param"] = 12345
    other = call(args)
    for a, b, c in zip(first, again, other):
        assert torch.equal(a, b) and torch.equal(a, c)


def test_causal_with_one_position_equals_non_causal():
    args = valid_args(torch.float16, [640, 65], 1, 128, 1)
    plain = call(args)
    args["is_causal_"] = True
    causal = call(args)
    assert torch.equal(plain[0], causal[0]) and torch.equal(plain[1], causal[1])


def test_reserved_metadata_words_are_never_read():
    args = valid_args(torch.bfloat16, [2000, 10], 1, 128, 1)
    before = call(args)
    args["tile_scheduler_metadata"][:, 5:] = -7
    after = call(args)
    assert torch.equal(before[0], after[0]) and torch.equal(before[1], after[1])


@pytest.mark.parametrize("partitions", [1, 32, 33, 64, 65, 96, 97, 128, 129, 160])
def test_every_combine_instantiation(partitions):
    """Plans of the host walk with these partition counts select each combine kernel."""
    args = valid_args(torch.bfloat16, [20000, 300], 1, 16, 1)
    table, num_splits = host_plan(args["seqlens_k"].tolist(), partitions)
    args["tile_scheduler_metadata"] = table.cuda()
    args["num_splits"] = num_splits.cuda()
    out, lse = call(args)
    want_out, want_lse = plain(args)
    assert_out_close(out.cpu(), want_out)
    assert_lse_close(lse.cpu(), want_lse)


def test_python_api_makes_the_value_view():
    args = valid_args(torch.bfloat16, [900, 33], 1, 128, 1)
    schedule = zarn_mla.plan(args["seqlens_k"], 1, 128, 1)
    out, lse = zarn_mla.attend(args["q"], args["kcache"], args["seqlens_k"], args["block_table"], schedule,
                               softmax_scale=SCALE)
    want = call(args)
    assert torch.equal(out, want[0]) and torch.equal(lse, want[1])


@pytest.mark.parametrize("q_seq_len, heads_q", [(0, 16), (2, 0)])
def test_an_empty_query_gives_empty_results_without_launching(q_seq_len, heads_q):
    args = valid_args()
    args["q"] = args["q"].new_empty(2, q_seq_len, heads_q, 576)
    out, lse = call(args)
    assert out.shape == (2, q_seq_len, heads_q, 512) and out.dtype == torch.bfloat16
    assert lse.shape == (2, heads_q, q_seq_len) and lse.dtype == torch.float32
    torch.cuda.synchronize()


def test_rows_of_length_zero_give_zero_output_and_infinite_lse():
    args = valid_args(torch.bfloat16, [0, 300, 0], 2, 16, 1)
    out, lse = call(args)
    assert torch.equal(out[0], torch.zeros_like(out[0])) and torch.equal(out[2], torch.zeros_like(out[2]))
    assert torch.isinf(lse[0]).all() and (lse[0] > 0).all() and torch.isinf(lse[2]).all()


def libcudart_of_this_process():
    """The CUDA runtime library the module resolved, for provoking an error in it."""
    import ctypes

    with open("/proc/self/maps") as maps:
        paths = {line.split()[-1] for line in maps if "libcudart.so" in line}
    assert paths, "no CUDA runtime is loaded"
    return ctypes.CDLL(sorted(paths)[0])


@pytest.mark.parametrize("entry", ["plan", "attend"])
def test_a_pending_error_is_raised_not_fatal(entry):
    import ctypes

    args = valid_args()
    cudart = libcudart_of_this_process()
    pointer = ctypes.c_void_p()
    assert cudart.cudaMalloc(ctypes.byref(pointer), ctypes.c_size_t(1 << 62)) != 0  # leaves the error pending
    try:
        with pytest.raises(RuntimeError, match="a CUDA error is pending from earlier work on this thread"):
            if entry == "plan":
                zarn_mla.plan(args["seqlens_k"], 1, 16, 1)
            else:
                call(args)
        assert cudart.cudaPeekAtLastError() != 0, "the entry must not clear the pending error"
    finally:
        cudart.cudaGetLastError()


def test_plan_and_attention_replay_in_one_cuda_graph_with_new_lengths():
    args = valid_args(torch.bfloat16, [500, 1300, 64], 2, 32, 1)
    seqlens, block_table = args["seqlens_k"], args["block_table"]
    step = lambda: zarn_mla.attend(args["q"], args["kcache"], seqlens, block_table,  # noqa: E731
                                   zarn_mla.plan(seqlens, 2, 32, 1), softmax_scale=SCALE, causal=True)
    graph, (out, lse) = captured(step)
    for lengths in ([0, 700, 1300], [1, 0, 0], [1300, 65, 2]):
        seqlens.copy_(torch.tensor(lengths, dtype=torch.int32))
        block_table.copy_(block_table.flip(1))
        graph.replay()
        torch.cuda.synchronize()
        want_out, want_lse = plain(args, causal=True)
        assert_out_close(out.cpu(), want_out)
        assert_lse_close(lse.cpu(), want_lse)


@pytest.mark.skipif(torch.cuda.device_count() < 2 or torch.cuda.get_device_capability(1) != (9, 0),
                    reason="needs a second sm_90 CUDA device")
def test_entries_use_the_device_of_their_tensors():
    with torch.cuda.device(1):
        args = valid_args()
    with torch.cuda.device(0):
        out, lse = zarn_mla.attend(args["q"], args["kcache"], args["seqlens_k"], args["block_table"],
                                   zarn_mla.plan(args["seqlens_k"], 1, 16, 1), softmax_scale=SCALE)
    assert out.device == args["q"].device and lse.device == args["q"].device
    want_out, _ = plain(args)
    assert_out_close(out.cpu(), want_out)


def test_functional_operators_pass_opcheck():
    args = valid_args(torch.bfloat16, [300, 70], 2, 32, 1)
    torch.library.opcheck(torch.ops.zarn_mla.plan.default, (args["seqlens_k"], 2, 32, 1))
    torch.library.opcheck(torch.ops.zarn_mla.attend.default,
                          (args["q"], args["kcache"], args["seqlens_k"], args["block_table"],
                           args["tile_scheduler_metadata"], args["num_splits"], SCALE, True))


def test_fake_outputs_match_the_real_ones():
    from torch._subclasses.fake_tensor import FakeTensorMode

    args = valid_args(torch.float16, [300, 70], 3, 32, 2)
    inputs = (args["q"], args["kcache"], args["seqlens_k"], args["block_table"])
    schedule = zarn_mla.plan(args["seqlens_k"], 3, 32, 2)
    real = (*schedule, *zarn_mla.attend(*inputs, schedule, softmax_scale=SCALE))
    with FakeTensorMode(allow_non_fake_inputs=True) as mode:
        fake_inputs = [mode.from_tensor(t) for t in inputs]
        fake_schedule = zarn_mla.plan(fake_inputs[2], 3, 32, 2)
        fake = (*fake_schedule, *zarn_mla.attend(*fake_inputs, fake_schedule, softmax_scale=SCALE))
    for r, f in zip(real, fake):
        assert (r.shape, r.dtype, r.device, r.stride()) == (f.shape, f.dtype, f.device, f.stride())


def test_inductor_equals_eager():
    args = valid_args(torch.bfloat16, [300, 2100], 2, 32, 1)

    def step(q, kv_cache, seqlens, block_table):
        schedule = zarn_mla.plan(seqlens, 2, 32, 1)
        return zarn_mla.attend(q, kv_cache, seqlens, block_table, schedule, softmax_scale=SCALE, causal=True)

    inputs = (args["q"], args["kcache"], args["seqlens_k"], args["block_table"])
    eager = step(*inputs)
    compiled = torch.compile(step, fullgraph=True)(*inputs)
    assert torch.equal(eager[0], compiled[0]) and torch.equal(eager[1], compiled[1])


def engine_step_inputs(query_lens, context_lens, heads=128, fp8=False, seed=0):
    """Flat tokens of mixed query lengths as a pair, a 3-D cache (uint8 FP8 bytes with a scale, or
    bf16), and the caller's results, schedule and workspace, on the device."""
    from test_engine_layouts import flat_step, pair_of_own_tensors

    q, stored, _, seqlens, block_table, cu_seqlens_q, lens = flat_step(query_lens, context_lens, heads, torch.bfloat16,
                                                                       64, fp8, seed=seed)
    longest = max(query_lens)
    cache = (stored.view(torch.uint8) if fp8 else stored)[:, :, 0].cuda()
    cache_format = dict(kv_scale=torch.tensor([0.5], device="cuda"), kv_cache_dtype="fp8_e4m3") if fp8 else {}
    device = dict(seqlens=seqlens.cuda(), block_table=block_table.cuda(), cu_seqlens_q=cu_seqlens_q.cuda(),
                  lens=lens.cuda(), query=tuple(t.cuda() for t in pair_of_own_tensors(q)))
    schedule = zarn_mla.plan(device["seqlens"], longest, heads, 1, query_lens=device["lens"])
    memory = dict(out=torch.empty(q.shape[0], heads, 512, dtype=torch.bfloat16, device="cuda"),
                  lse=torch.empty(q.shape[0], heads, device="cuda"),
                  workspace=torch.empty(zarn_mla.workspace_size(len(query_lens), longest, heads, 1), dtype=torch.uint8,
                                        device="cuda"))
    return q, device, cache, cache_format, schedule, memory, longest


def test_a_call_with_its_own_memory_allocates_nothing():
    _, d, cache, cache_format, schedule, memory, longest = engine_step_inputs([1, 4, 0, 2], [700, 3000, 5, 64])
    call = lambda: zarn_mla.attend(d["query"], cache, d["seqlens"], d["block_table"], schedule,  # noqa: E731
                                   softmax_scale=SCALE, causal=True, cu_seqlens_q=d["cu_seqlens_q"],
                                   max_seqlen_q=longest, **cache_format, **memory)
    call()
    torch.cuda.synchronize()
    before = torch.cuda.memory_stats()["allocation.all.allocated"]
    out, lse = call()
    torch.cuda.synchronize()
    assert torch.cuda.memory_stats()["allocation.all.allocated"] == before
    assert out is memory["out"] and lse is memory["lse"]


@pytest.mark.parametrize("fp8", [False, True], ids=["bf16", "uint8_fp8"])
def test_an_engine_step_replays_in_a_cuda_graph_with_new_lengths_tables_and_scales(fp8):
    _, d, cache, cache_format, schedule, memory, longest = engine_step_inputs([1, 4, 0, 2], [700, 3000, 5, 64], fp8=fp8)

    def step():
        zarn_mla.plan(d["seqlens"], longest, 128, 1, query_lens=d["lens"], out=schedule)
        return zarn_mla.attend(d["query"], cache, d["seqlens"], d["block_table"], schedule, softmax_scale=SCALE,
                               causal=True, cu_seqlens_q=d["cu_seqlens_q"], max_seqlen_q=longest, **cache_format,
                               **memory)

    graph, _ = captured(step)
    # Seven tokens in each step, as the captured shapes have.
    for seed, (query_lens, context_lens) in enumerate([([2, 1, 4, 0], [64, 2999, 700, 0]), ([0, 4, 2, 1], [1, 5, 3000, 1])]):
        _, new, *_ = engine_step_inputs(query_lens, context_lens, fp8=fp8, seed=seed + 1)
        for name in ("seqlens", "block_table", "cu_seqlens_q", "lens"):
            d[name].copy_(new[name])
        for part, new_part in zip(d["query"], new["query"]):
            part.copy_(new_part)
        if fp8:
            cache_format["kv_scale"].fill_(0.25 * (seed + 1))
        graph.replay()
        torch.cuda.synchronize()
        eager = zarn_mla.attend(new["query"], cache, new["seqlens"], new["block_table"],
                                zarn_mla.plan(new["seqlens"], longest, 128, 1, query_lens=new["lens"]),
                                softmax_scale=SCALE, causal=True, cu_seqlens_q=new["cu_seqlens_q"], max_seqlen_q=longest,
                                **cache_format)
        rows = slice(0, int(new["cu_seqlens_q"][-1]))
        assert torch.equal(memory["out"][rows], eager[0][rows]) and torch.equal(memory["lse"][rows], eager[1][rows])
