"""mha_fwd_kvcache_mla on an sm_90 device: every check in order, the mends, and the numerics."""

import pytest
import torch

import zarn_mla
from attention_cases import NUMERIC_CASES
from zarn_reference import (assert_lse_close, assert_out_close, host_plan, make_case, plain_attention,
                            reference_attention)

pytestmark = pytest.mark.gpu

STANDARD_REQUEST = "  (Could this error message be improved?  If so, please report an enhancement request to PyTorch.)"
SCALE = 576**-0.5


def valid_args(dtype=torch.bfloat16, lengths=(70, 130), q_seq_len=1, heads_q=16, heads_k=1):
    q, kcache, seqlens_k, block_table = make_case(len(lengths), q_seq_len, heads_q, heads_k, list(lengths), dtype,
                                                  device="cuda")
    metadata, num_splits = zarn_mla.plan(seqlens_k, q_seq_len, heads_q, heads_k)
    return dict(q=q, kcache=kcache, vcache_=kcache[..., :512], head_size_v=512, seqlens_k=seqlens_k,
                block_table=block_table, softmax_scale=SCALE, is_causal_=False, tile_scheduler_metadata=metadata,
                num_splits=num_splits, unknown_param=0)


def call(args):
    return zarn_mla.ops.mha_fwd_kvcache_mla(**args)


def on_cpu(args):
    return {k: (v.cpu() if isinstance(v, torch.Tensor) else v) for k, v in args.items()}


def plain(args, causal=False):
    cpu = on_cpu(args)
    return plain_attention(cpu["q"], cpu["kcache"], cpu["seqlens_k"], cpu["block_table"], SCALE, causal)


def with_(**changes):
    def change(args):
        for name, f in changes.items():
            args[name] = f(args)
        return args
    return change


def head_size(n, dtype=torch.bfloat16):
    def change(args):
        q = torch.randn(2, 1, 16, n, device="cuda").to(dtype)
        k = torch.randn(args["kcache"].shape[0], 64, 1, n, device="cuda").to(dtype)
        args.update(q=q, kcache=k, vcache_=k[..., :512])
        return args
    return change


def as_float32(args):
    kcache = args["kcache"].float()
    return {**args, "q": args["q"].float(), "kcache": kcache, "vcache_": kcache[..., :512]}


CHECKS = [
    ("key_dtype", with_(kcache=lambda a: a["kcache"].half()), "query and key must have the same dtype"),
    ("q_cpu", with_(q=lambda a: a["q"].cpu()), "q must be on CUDA"),
    ("kcache_cpu", with_(kcache=lambda a: a["kcache"].cpu()), "kcache must be on CUDA"),
    ("vcache_cpu", with_(vcache_=lambda a: a["vcache_"].cpu()), "vcache must be on CUDA"),
    ("q_last_stride", with_(q=lambda a: a["q"].transpose(2, 3).contiguous().transpose(2, 3)),
     "Input tensor must have contiguous last dimension"),
    ("block_table_cpu", with_(block_table=lambda a: a["block_table"].cpu()), "block_table must be on CUDA"),
    ("block_table_int64", with_(block_table=lambda a: a["block_table"].long()), "block_table must have dtype torch.int32"),
    ("block_table_last_stride", with_(block_table=lambda a: a["block_table"].t().contiguous().t()),
     "block_table must have contiguous last dimension"),
    ("q_rank", with_(q=lambda a: a["q"][0]), "q must have shape (batch_size, seqlen_q, num_heads, head_size)"),
    ("head_size_multiple_of_8", head_size(572), "head_size should be a multiple of 8"),
    ("head_size_v_multiple_of_32", with_(head_size_v=lambda a: 500), "head_size_v should be a multiple of 32"),
    ("empty_batch", with_(q=lambda a: a["q"][:0]), "batch size must be postive"),
    ("heads_do_not_divide", with_(q=lambda a: a["q"][:, :, :3], kcache=lambda a: a["kcache"].expand(-1, -1, 2, -1)),
     "Number of heads in key/value must divide number of heads in query"),
    ("kcache_shape", with_(vcache_=lambda a: a["vcache_"][:, :, :, :480]),
     "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)"),
    ("block_table_shape", with_(block_table=lambda a: a["block_table"][:1]),
     "block_table must have shape (batch_size, max_num_blocks_per_seq)"),
    ("seqlens_int64_on_cpu", with_(seqlens_k=lambda a: a["seqlens_k"].long().cpu()), "seqlens_k must have dtype int32"),
    ("seqlens_cpu", with_(seqlens_k=lambda a: a["seqlens_k"].cpu()), "seqlens_k must be on CUDA"),
    ("seqlens_noncontiguous", with_(seqlens_k=lambda a: a["seqlens_k"].repeat_interleave(2)[::2]),
     "seqlens_k must be contiguous"),
    ("seqlens_shape", with_(seqlens_k=lambda a: a["seqlens_k"].view(2, 1)), "seqlens_k must have shape (batch_size)"),
    ("metadata_int64", with_(tile_scheduler_metadata=lambda a: a["tile_scheduler_metadata"].long()),
     "tile_scheduler_metadata must have dtype int32"),
    ("metadata_16_columns", with_(tile_scheduler_metadata=lambda a: a["tile_scheduler_metadata"].repeat(1, 2)),
     "Expected tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize to be true, but got false." + STANDARD_REQUEST),
    ("metadata_cpu", with_(tile_scheduler_metadata=lambda a: a["tile_scheduler_metadata"].cpu()),
     "tile_scheduler_metadata must be on CUDA"),
    ("metadata_noncontiguous", with_(tile_scheduler_metadata=lambda a: a["tile_scheduler_metadata"].repeat(2, 1)[::2]),
     "tile_scheduler_metadata must be contiguous"),
    ("num_splits_int64", with_(num_splits=lambda a: a["num_splits"].long()), "num_splits must have dtype int32"),
    ("num_splits_cpu", with_(num_splits=lambda a: a["num_splits"].cpu()), "num_splits must be on CUDA"),
    ("num_splits_noncontiguous", with_(num_splits=lambda a: a["num_splits"].repeat_interleave(2)[::2]),
     "num_splits must be contiguous"),
    # What the launchers would end the process for, rejected by the entry instead.
    ("head_size_v_256", with_(vcache_=lambda a: a["kcache"][..., :256], head_size_v=lambda a: 256),
     "head_size_v must be 512, got 256"),
    ("vcache_copy", with_(vcache_=lambda a: a["kcache"][..., :512].clone()), "vcache_ must be a view of kcache's data"),
    ("pages_of_32", with_(kcache=lambda a: a["kcache"].reshape(-1, 32, 1, 576), vcache_=lambda a: a["kcache"][..., :512]),
     "pages must hold 64 tokens, got 32"),
    ("metadata_161_rows", with_(tile_scheduler_metadata=lambda a: a["tile_scheduler_metadata"][:1].repeat(161, 1)),
     "tile_scheduler_metadata must have 1 to 160 rows, got 161"),
    ("metadata_no_rows", with_(tile_scheduler_metadata=lambda a: a["tile_scheduler_metadata"][:0]),
     "tile_scheduler_metadata must have 1 to 160 rows, got 0"),
    ("num_splits_length", with_(num_splits=lambda a: a["num_splits"][:2]), "num_splits must have batch_size + 1 = 3 entries"),
    ("q_misaligned", with_(q=lambda a: torch.empty(a["q"].numel() + 1, dtype=a["q"].dtype, device="cuda")[1:].view(a["q"].shape)),
     "q's data and strides must be multiples of 16 bytes"),
    ("head_size_512", head_size(512), "Expected head_size == 576 to be true, but got false." + STANDARD_REQUEST),
    ("float32", as_float32, "Unsupported tensor dtype for query"),
    # Two faults: the documented check comes first.
    ("head_size_512_and_head_size_v_256",
     lambda a: with_(vcache_=lambda b: b["kcache"][..., :256], head_size_v=lambda b: 256)(head_size(512)(a)),
     "Expected head_size == 576 to be true, but got false." + STANDARD_REQUEST),
    ("float32_and_pages_of_32",
     lambda a: with_(kcache=lambda b: b["kcache"].reshape(-1, 32, 1, 576), vcache_=lambda b: b["kcache"][..., :512])(as_float32(a)),
     "Unsupported tensor dtype for query"),
    ("kcache_rank_3", with_(kcache=lambda a: a["kcache"][:, :, 0], vcache_=lambda a: a["kcache"][:, :, 0, :512]),
     "Number of heads in key/value must divide number of heads in query"),
    ("kcache_rank_2", with_(kcache=lambda a: a["kcache"][:, :, 0, 0].contiguous()),
     "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)"),
    ("q_rank_5", with_(q=lambda a: a["q"][..., None]), "q must have shape (batch_size, seqlen_q, num_heads, head_size)"),
    ("scale_zero", with_(softmax_scale=lambda a: 0.0), "softmax_scale must be finite and positive, got 0"),
    ("scale_negative", with_(softmax_scale=lambda a: -0.5), "softmax_scale must be finite and positive, got -0.5"),
    ("scale_infinite", with_(softmax_scale=lambda a: float("inf")), "softmax_scale must be finite and positive, got inf"),
    ("scale_nan", with_(softmax_scale=lambda a: float("nan")), "softmax_scale must be finite and positive, got nan"),
]


@pytest.mark.parametrize("break_args, message", [c[1:] for c in CHECKS], ids=[c[0] for c in CHECKS])
def test_checks_in_order(break_args, message):
    with pytest.raises(RuntimeError) as error:
        call(break_args(valid_args()))
    assert message in str(error.value)


@pytest.mark.skipif(not torch.cuda.is_available() or torch.cuda.get_device_capability() == (9, 0),
                    reason="needs a CUDA device other than sm_90")
def test_other_devices_fail_the_sm90_check_first():
    args = valid_args()
    args["kcache"] = args["kcache"].half()  # would fail the dtype check next
    with pytest.raises(RuntimeError, match=r"Expected is_sm90 to be true, but got false\."):
        call(args)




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
    side = torch.cuda.Stream()
    with torch.cuda.stream(side):
        step()  # warm-up outside the capture
    torch.cuda.current_stream().wait_stream(side)
    graph = torch.cuda.CUDAGraph()
    with torch.cuda.graph(graph):
        out, lse = step()
    for lengths in ([0, 700, 1300], [1, 0, 0], [1300, 65, 2]):
        seqlens.copy_(torch.tensor(lengths, dtype=torch.int32))
        block_table.copy_(block_table.flip(1))
        graph.replay()
        torch.cuda.synchronize()
        want_out, want_lse = plain(args, causal=True)
        assert_out_close(out.cpu(), want_out)
        assert_lse_close(lse.cpu(), want_lse)


@pytest.mark.skipif(torch.cuda.device_count() < 2, reason="needs two CUDA devices")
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
