"""Sparse decode on the CPU emulator of the kernels' PTX, every sanitizer check on, against float64
attention over the rows each query token's slots name."""

import pytest
import torch

import zarn_emulator
import zarn_mla
from sparse_cases import CASES, SCALE, cache_arguments, make_sparse_case, sparse_attention
from zarn_reference import assert_lse_close, assert_out_close


def run_case(dtype, cache_format, batch_shape, heads, topk, page_size, pattern, kv_scale, num_sm, **call):
    q, cache, indices, rows = make_sparse_case(dtype, cache_format, batch_shape, heads, topk, page_size, pattern,
                                               kv_scale)
    schedule = zarn_emulator.plan_sparse(indices, heads, num_sm=num_sm)
    out, lse = zarn_emulator.attend_sparse(q, cache, indices, schedule, softmax_scale=SCALE, num_sm=num_sm,
                                           **cache_arguments(cache_format, kv_scale), **call)
    assert zarn_emulator.last_error_count() == 0, zarn_emulator.last_report()
    return q, rows, indices, schedule, out, lse


@pytest.mark.parametrize("dtype, cache_format, batch_shape, heads, topk, page_size, pattern, kv_scale, num_sm",
                         [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_sparse_decode_against_float64(dtype, cache_format, batch_shape, heads, topk, page_size, pattern, kv_scale,
                                       num_sm):
    q, rows, indices, (_, num_splits), out, lse = run_case(dtype, cache_format, batch_shape, heads, topk, page_size,
                                                           pattern, kv_scale, num_sm)
    want_out, want_lse = sparse_attention(q, rows, indices)
    assert out.dtype == q.dtype and out.shape == (*batch_shape, heads, 512)
    assert lse.dtype == torch.float32 and lse.shape == (*batch_shape, heads)
    assert_out_close(out, want_out)
    assert_lse_close(lse, want_lse)
    if num_sm < 132:
        assert int((num_splits[1:] - num_splits[:-1]).max()) > 1, "the case is meant to split a token's slots"


def test_flat_tokens_pair_and_caller_memory_give_the_batched_results():
    """The same tokens as [batch, q_seq_len, ...] and flat, the query whole and as a pair, into the
    caller's buffers: one result."""
    q, cache, indices, rows = make_sparse_case(torch.bfloat16, "16-bit", (2, 2), 16, 70, 64, "pad_middle", None)
    schedule = zarn_emulator.plan_sparse(indices, 16)
    batched = zarn_emulator.attend_sparse(q, cache, indices, schedule, softmax_scale=SCALE)
    flat_q = q.flatten(0, 1)
    pair = (flat_q[..., :512].clone(), flat_q[..., 512:].clone())
    out = torch.full((4, 16, 512), float("nan"), dtype=torch.bfloat16)
    lse = torch.full((4, 16), float("nan"))
    workspace = torch.empty(zarn_mla.sparse_workspace_size(4, 16, num_partitions=schedule[0].shape[0]),
                            dtype=torch.uint8)
    flat = zarn_emulator.attend_sparse(pair, cache, indices.flatten(0, 1), schedule, softmax_scale=SCALE, out=out,
                                       lse=lse, workspace=workspace)
    assert flat[0] is out and flat[1] is lse
    assert torch.equal(batched[0].flatten(0, 1), out) and torch.equal(batched[1].flatten(0, 1), lse)
    want_out, _ = sparse_attention(q, rows, indices)
    assert_out_close(batched[0], want_out)


def test_a_dense_schedule_or_one_of_another_topk_is_caught_on_the_device():
    q, cache, indices, _ = make_sparse_case(torch.bfloat16, "16-bit", (2,), 16, 64, 64, "random", None)
    other_topk = zarn_emulator.plan_sparse(indices[:, :32], 16)
    out, lse = zarn_emulator.attend_sparse(q, cache, indices, other_topk, softmax_scale=SCALE)
    assert torch.isnan(lse).all() and torch.isnan(out.float()).all()
    dense = zarn_emulator.plan(torch.full((2,), 64, dtype=torch.int32), 1, 16, 1)
    _, lse = zarn_emulator.attend_sparse(q, cache, indices, dense, softmax_scale=SCALE)
    assert torch.isnan(lse).all()


def test_a_large_batch_runs_unsplit_but_at_partition_boundaries():
    """Many tokens: each partition takes whole tokens, and at most one token a partition is cut."""
    indices = torch.zeros(4096, 2048, dtype=torch.int32)
    metadata, num_splits = zarn_emulator.plan_sparse(indices, 128)
    pieces = num_splits[1:] - num_splits[:-1]
    assert metadata.shape[0] == 66
    assert int((pieces > 1).sum()) <= metadata.shape[0] - 1
    assert int(pieces.sum()) == 4096 + int((pieces - 1).sum())


def valid_call(cache_format="16-bit", scale=None):
    q, cache, indices, _ = make_sparse_case(torch.bfloat16, cache_format, (2,), 16, 64, 64, "random", scale)
    return {"q": q, "kv_cache": cache, "indices": indices, "schedule": zarn_emulator.plan_sparse(indices, 16),
            **cache_arguments(cache_format, scale)}


def packed_call():
    return valid_call("packed", (-2, 2))


# (id, what breaks the valid call, the message)
ATTEND_CHECKS = [
    ("indices_int64", lambda a: {**a, "indices": a["indices"].long()},
     "attend_sparse: indices must have dtype torch.int32"),
    ("indices_rank_1", lambda a: {**a, "indices": a["indices"][0]},
     "attend_sparse: indices must have shape (num_tokens, topk), a row for each of q's tokens"),
    ("indices_of_other_tokens", lambda a: {**a, "indices": a["indices"][:1]},
     "attend_sparse: indices must have shape (num_tokens, topk), a row for each of q's tokens"),
    ("indices_strided_slots", lambda a: {**a, "indices": a["indices"].repeat(1, 2)[:, ::2]},
     "attend_sparse: indices must have contiguous last dimension"),
    ("topk_0", lambda a: {**a, "indices": a["indices"][:, :0]}, "attend_sparse: topk must be positive, got 0"),
    ("two_kv_heads", lambda a: {**a, "kv_cache": a["kv_cache"].unsqueeze(2).expand(-1, -1, 2, -1).contiguous()},
     "attend_sparse: the cache must have one KV head, got 2"),
    ("q_rank_2", lambda a: {**a, "q": a["q"][0]}, "attend_sparse: q must have shape (num_tokens, num_heads, head_size)"),
    ("schedule_of_other_heads", lambda a: {**a, "schedule": zarn_emulator.plan_sparse(a["indices"], 128)},
     "attend_sparse: tile_scheduler_metadata has 66 rows; plan_sparse on q's device makes 132 for 16 heads"),
    ("fp8_without_scale", lambda a: {**a, "kv_cache": a["kv_cache"].to(torch.float8_e4m3fn)},
     "mha_fwd_kvcache_mla: an FP8 (e4m3) kv_cache needs kv_scale"),
]


# The same for a call on packed FP8 rows.
PACKED_CHECKS = [
    ("rows_of_576_bytes", lambda a: {**a, "kv_cache": a["kv_cache"][..., :576].contiguous()},
     "attend_sparse: a packed FP8 cache must have rows of 656 bytes, got 576"),
    ("fp16_query", lambda a: {**a, "q": a["q"].half()},
     "attend_sparse: a packed FP8 cache (uint8 rows of 656 bytes) takes a bf16 query"),
    ("with_kv_scale", lambda a: {**a, "kv_scale": torch.tensor([1.0])},
     "attend_sparse: a packed FP8 cache carries its own scales, one per 128 channels of a row: pass no kv_scale"),
    ("no_kv_cache_dtype", lambda a: {k: v for k, v in a.items() if k != "kv_cache_dtype"},
     "attend: a uint8 kv_cache holds FP8 bytes"),
    ("bf16_rows_named_packed", lambda a: {**valid_call(), "kv_cache_dtype": "fp8_ds_mla"},
     "attend_sparse: kv_cache_dtype='fp8_ds_mla' is for a uint8 kv_cache of packed rows, got torch.bfloat16"),
]


@pytest.mark.parametrize("valid, break_call, message",
                         [(valid_call, *c[1:]) for c in ATTEND_CHECKS] + [(packed_call, *c[1:]) for c in PACKED_CHECKS],
                         ids=[c[0] for c in ATTEND_CHECKS] + ["packed_" + c[0] for c in PACKED_CHECKS])
def test_attend_refuses_before_launching(valid, break_call, message):
    a = break_call(valid())
    with pytest.raises(ValueError) as error:
        zarn_emulator.attend_sparse(a.pop("q"), a.pop("kv_cache"), a.pop("indices"), a.pop("schedule"),
                                    softmax_scale=SCALE, **a)
    assert message in str(error.value)


def test_the_dense_call_refuses_packed_rows():
    a = packed_call()
    lengths = torch.full((2,), 64, dtype=torch.int32)
    with pytest.raises(ValueError, match="packed FP8 rows, is read by attend_sparse only"):
        zarn_emulator.attend(a["q"].unsqueeze(1), a["kv_cache"], lengths, torch.zeros(2, 1, dtype=torch.int32),
                             zarn_emulator.plan(lengths, 1, 16, 1), softmax_scale=SCALE, kv_cache_dtype="fp8_ds_mla")


PLAN_CHECKS = [
    ("indices_int64", lambda i: (i.long(), 16), "plan_sparse: indices must have dtype torch.int32"),
    ("no_tokens", lambda i: (i[:0], 16), "plan_sparse: indices must have shape (num_tokens, topk), with 1 to"),
    ("topk_0", lambda i: (i[:, :0], 16), "plan_sparse: topk must be between 1 and 2^31 - 1, got 0"),
    ("no_heads", lambda i: (i, 0), "plan_sparse: num_heads_q must be between 1 and"),
    ("blocks_past_32_bits", lambda i: (i.new_zeros(1).expand(1 << 20, 1 << 17), 16),
     "plan_sparse: 1048576 tokens x 131072 slots exceed the planner's 2^31 - 1 blocks"),
]


@pytest.mark.parametrize("break_plan, message", [c[1:] for c in PLAN_CHECKS], ids=[c[0] for c in PLAN_CHECKS])
def test_plan_refuses_before_launching(break_plan, message):
    indices, heads = break_plan(torch.zeros(3, 64, dtype=torch.int32))
    with pytest.raises(ValueError) as error:
        zarn_emulator.plan_sparse(indices, heads)
    assert message in str(error.value)


def test_the_fake_kernels_check_and_shape_as_the_entry():
    """Traced with meta tensors, the operators run the same checks and give the results' shapes."""
    meta = {k: (v.to("meta") if isinstance(v, torch.Tensor) else tuple(t.to("meta") for t in v))
            for k, v in valid_call().items()}
    out, lse = torch.ops.zarn_mla.attend_sparse(meta["q"], meta["kv_cache"].unsqueeze(2), meta["indices"],
                                                *meta["schedule"], SCALE)
    assert out.shape == (2, 16, 512) and lse.shape == (2, 16) and lse.dtype == torch.float32
    with pytest.raises(RuntimeError, match="attend_sparse: indices must have dtype torch.int32"):
        torch.ops.zarn_mla.attend_sparse(meta["q"], meta["kv_cache"].unsqueeze(2), meta["indices"].long(),
                                         *meta["schedule"], SCALE)
