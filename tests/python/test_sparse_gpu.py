"""Sparse decode on an sm_90 device: the emulator's table against float64, the fake kernels'
shapes, and a step that plans and attends in one CUDA graph without allocating."""

import pytest
import torch

import zarn_mla
from cuda_graphs import captured
from sparse_cases import CASES, SCALE, cache_arguments, make_sparse_case, sparse_attention
from zarn_reference import assert_lse_close, assert_out_close

pytestmark = pytest.mark.gpu


def on_device(case):
    q, cache, indices, rows = make_sparse_case(*case)
    return q.cuda(), cache.cuda(), indices.cuda(), rows


@pytest.mark.parametrize("dtype, cache_format, batch_shape, heads, topk, page_size, pattern, scale, num_sm",
                         [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_sparse_decode_against_float64(dtype, cache_format, batch_shape, heads, topk, page_size, pattern, scale,
                                       num_sm):
    q, cache, indices, rows = on_device((dtype, cache_format, batch_shape, heads, topk, page_size, pattern, scale))
    arguments = {k: v.cuda() if isinstance(v, torch.Tensor) else v for k, v in cache_arguments(cache_format, scale).items()}
    schedule = zarn_mla.plan_sparse(indices, heads)
    out, lse = zarn_mla.attend_sparse(q, cache, indices, schedule, softmax_scale=SCALE, **arguments)
    want_out, want_lse = sparse_attention(q.cpu(), rows, indices.cpu())
    assert_out_close(out.cpu(), want_out)
    assert_lse_close(lse.cpu(), want_lse)


def test_a_sparse_step_replays_in_a_cuda_graph_without_allocating():
    q, cache, indices, rows = on_device((torch.bfloat16, "packed", (64,), 128, 2048, 64, "pad_end", (-2, 2)))
    schedule = tuple(t.clone() for t in zarn_mla.plan_sparse(indices, 128))
    memory = dict(out=torch.empty(64, 128, 512, dtype=torch.bfloat16, device="cuda"),
                  lse=torch.empty(64, 128, device="cuda"),
                  workspace=torch.empty(zarn_mla.sparse_workspace_size(64, 128), dtype=torch.uint8, device="cuda"))

    def step():
        zarn_mla.plan_sparse(indices, 128, out=schedule)
        return zarn_mla.attend_sparse(q, cache, indices, schedule, softmax_scale=SCALE, kv_cache_dtype="fp8_ds_mla",
                                      **memory)

    graph, _ = captured(step)
    before = torch.cuda.memory_stats()["allocation.all.allocated"]
    indices.copy_(torch.flip(indices, dims=[1]))
    graph.replay()
    torch.cuda.synchronize()
    assert torch.cuda.memory_stats()["allocation.all.allocated"] == before
    want_out, want_lse = sparse_attention(q.cpu(), rows, indices.cpu())
    assert_out_close(memory["out"].cpu(), want_out)
    assert_lse_close(memory["lse"].cpu(), want_lse)


def test_functional_sparse_operators_pass_opcheck():
    q, cache, indices, _ = on_device((torch.bfloat16, "16-bit", (3,), 16, 64, 64, "pad_middle", None))
    metadata, num_splits = zarn_mla.plan_sparse(indices, 16)
    torch.library.opcheck(torch.ops.zarn_mla.plan_sparse.default, (indices, 16))
    torch.library.opcheck(torch.ops.zarn_mla.attend_sparse.default,
                          (q, cache.unsqueeze(2), indices, metadata, num_splits, SCALE))
