"""The functional operators under graph compilers, without a GPU: fake CUDA tensors stand in for
real ones, and the fake kernels give the outputs' metadata."""

import pytest
import torch
from torch._subclasses.fake_tensor import FakeTensorMode, UnsupportedOperatorException
from torch.fx.experimental.proxy_tensor import make_fx
from torch.fx.experimental.symbolic_shapes import ShapeEnv

import zarn_mla

FUNCTIONAL_SCHEMAS = {
    "plan": ("zarn_mla::plan(Tensor seqlens_k, int q_seq_len, int num_heads_q, int num_heads_kv, "
             "Tensor? query_lens=None) -> (Tensor, Tensor)"),
    "attend": (
        "zarn_mla::attend(Tensor q, Tensor kv_cache, Tensor seqlens_k, Tensor block_table, "
        "Tensor tile_scheduler_metadata, Tensor num_splits, float softmax_scale, bool causal, Tensor? kv_scale=None, "
        "Tensor? q_pe=None, Tensor? cu_seqlens_q=None, int max_seqlen_q=0) -> (Tensor, Tensor)"
    ),
}


@pytest.mark.parametrize("name", sorted(FUNCTIONAL_SCHEMAS))
def test_functional_operator_mutates_nothing_and_is_bound_for_cuda(name):
    op = getattr(torch.ops.zarn_mla, name).default
    assert str(op._schema) == FUNCTIONAL_SCHEMAS[name]
    assert not any(a.alias_info for a in op._schema.arguments)
    qualified = f"zarn_mla::{name}"
    assert torch._C._dispatch_has_kernel_for_dispatch_key(qualified, "CUDA")
    assert not torch._C._dispatch_has_kernel_for_dispatch_key(qualified, "CPU")


def test_the_registered_planner_keeps_no_fake_kernel():
    with FakeTensorMode():
        seqlens = torch.empty(4, dtype=torch.int32, device="cuda")
        with pytest.raises(UnsupportedOperatorException):
            zarn_mla.ops.get_mla_metadata(seqlens, 128, 1)


def fake_step_inputs(batch, q_seq_len, heads_q, heads_kv, dtype=torch.bfloat16, pages=40, width=10):
    q = torch.empty(batch, q_seq_len, heads_q, 576, dtype=dtype, device="cuda")
    kv_cache = torch.empty(pages, 64, heads_kv, 576, dtype=dtype, device="cuda")
    seqlens = torch.empty(batch, dtype=torch.int32, device="cuda")
    block_table = torch.empty(batch, width, dtype=torch.int32, device="cuda")
    return q, kv_cache, seqlens, block_table


SHAPES = [
    # batch, q_seq_len, heads_q, heads_kv, dtype
    (2, 1, 128, 1, torch.bfloat16),
    (3, 2, 128, 1, torch.float16),
    (1, 80, 16, 1, torch.bfloat16),
    (4, 2, 64, 2, torch.bfloat16),
    (2, 3, 4, 4, torch.float16),
    (2, 0, 16, 1, torch.bfloat16),
    (2, 2, 0, 1, torch.bfloat16),
]


@pytest.mark.parametrize("batch, q_seq_len, heads_q, heads_kv, dtype", SHAPES)
def test_fake_kernels_give_the_real_outputs_metadata(batch, q_seq_len, heads_q, heads_kv, dtype):
    with FakeTensorMode(shape_env=ShapeEnv()):
        q, kv_cache, seqlens, block_table = fake_step_inputs(batch, q_seq_len, heads_q, heads_kv, dtype)
        metadata, num_splits = zarn_mla.plan(seqlens, max(q_seq_len, 1), max(heads_q, heads_kv), heads_kv)
        out, lse = zarn_mla.attend(q, kv_cache, seqlens, block_table, (metadata, num_splits), softmax_scale=0.1)
    assert metadata.dtype == num_splits.dtype == torch.int32
    assert metadata.shape[1] == 8 and metadata.device.type == "cuda"
    assert tuple(num_splits.shape) == (batch + 1,) and num_splits.device.type == "cuda"
    # The entry writes both results in place, contiguous.
    assert tuple(out.shape) == (batch, q_seq_len, heads_q, 512) and out.dtype == dtype and out.device.type == "cuda"
    assert tuple(lse.shape) == (batch, heads_q, q_seq_len) and lse.dtype == torch.float32
    assert out.is_contiguous() and lse.is_contiguous() and lse.device.type == "cuda"


@pytest.mark.parametrize("pair", [False, True], ids=["whole_rows", "pair"])
def test_flat_tokens_give_token_major_results(pair):
    tokens, heads = 7, 16
    with FakeTensorMode(shape_env=ShapeEnv()):
        _, kv_cache, seqlens, block_table = fake_step_inputs(3, 1, heads, 1)
        q = torch.empty(tokens, heads, 576, dtype=torch.bfloat16, device="cuda")
        query = (q[..., :512], q[..., 512:]) if pair else q
        cu_seqlens_q = torch.empty(4, dtype=torch.int32, device="cuda")
        query_lens = torch.empty(3, dtype=torch.int32, device="cuda")
        schedule = zarn_mla.plan(seqlens, 4, heads, 1, query_lens=query_lens)
        out, lse = zarn_mla.attend(query, kv_cache, seqlens, block_table, schedule, softmax_scale=0.1,
                                   cu_seqlens_q=cu_seqlens_q, max_seqlen_q=4)
    assert tuple(out.shape) == (tokens, heads, 512) and out.dtype == torch.bfloat16 and out.is_contiguous()
    assert tuple(lse.shape) == (tokens, heads) and lse.dtype == torch.float32 and lse.is_contiguous()


def test_plan_row_count_is_a_dynamic_size_without_a_device():
    with FakeTensorMode(shape_env=ShapeEnv()):
        seqlens = torch.empty(5, dtype=torch.int32, device="cuda")
        metadata, _ = zarn_mla.plan(seqlens, 1, 128, 1)
    assert isinstance(metadata.shape[0], torch.SymInt)


def decoding_step(q, kv_cache, seqlens, block_table, scale):
    """Plan once, attend for two layers, as an engine's step does."""
    schedule = zarn_mla.plan(seqlens, q.shape[1], q.shape[2], kv_cache.shape[2])
    out0, lse0 = zarn_mla.attend(q, kv_cache, seqlens, block_table, schedule, softmax_scale=scale)
    out1, lse1 = zarn_mla.attend(out0.new_empty(q.shape), kv_cache, seqlens, block_table, schedule,
                                 softmax_scale=scale, causal=True)
    return out0 + out1, lse0, lse1


def test_make_fx_records_both_functional_operators():
    with FakeTensorMode(shape_env=ShapeEnv()) as mode:
        inputs = fake_step_inputs(2, 2, 128, 1)
    graph = make_fx(lambda *a: decoding_step(*a, 0.07), tracing_mode="fake")(*inputs)
    targets = [n.target for n in graph.graph.nodes if n.op == "call_function"]
    assert targets.count(torch.ops.zarn_mla.plan.default) == 1
    assert targets.count(torch.ops.zarn_mla.attend.default) == 2
    del mode


def test_compile_traces_a_decoding_step_without_graph_breaks_or_recompiles():
    torch._dynamo.reset()
    compiles = []

    def counting_backend(gm, example_inputs):
        compiles.append(gm)
        from torch._dynamo.backends.debugging import aot_eager

        return aot_eager(gm, example_inputs)

    # The scale is a constant of the model, as in an engine.
    step = torch.compile(lambda *inputs: decoding_step(*inputs, 0.07), backend=counting_backend, fullgraph=True,
                         dynamic=True)
    # The token and head counts are plain ints of the schemas, so they are specialised; batch sizes
    # other than them stay symbolic.
    for batch in (3, 5):
        with FakeTensorMode(shape_env=ShapeEnv()):
            inputs = fake_step_inputs(batch, 2, 128, 1)
        out, lse0, lse1 = step(*inputs)
        assert tuple(out.shape) == (batch, 2, 128, 512)
        assert tuple(lse1.shape) == (batch, 128, 2)
    assert len(compiles) == 1, "the second batch size recompiled"
    targets = [str(n.target) for n in compiles[0].graph.nodes if n.op == "call_function"]
    assert sum(t.startswith("zarn_mla.plan") for t in targets) == 1, targets
    assert sum(t.startswith("zarn_mla.attend") for t in targets) == 2, targets


def test_the_operators_into_caller_tensors_mark_exactly_those_mutated():
    for name, mutated in (("plan_out", {"tile_scheduler_metadata", "num_splits"}),
                          ("attend_out", {"out", "lse", "workspace"})):
        schema = getattr(torch.ops.zarn_mla, name).default._schema
        assert {a.name for a in schema.arguments if a.alias_info and a.alias_info.is_write} == mutated
        assert torch._C._dispatch_has_kernel_for_dispatch_key(f"zarn_mla::{name}", "CUDA")


def engine_step(q_nope, q_pe, kv_cache, seqlens, block_table, cu_seqlens_q, query_lens, metadata, num_splits, out,
                lse, workspace):
    """An engine's step into its own buffers: the plan into the schedule tensors, two layers' flat
    tokens as the pair, each layer's results into out and lse."""
    schedule = zarn_mla.plan(seqlens, 4, 16, 1, query_lens=query_lens, out=(metadata, num_splits))
    for _ in range(2):
        zarn_mla.attend((q_nope, q_pe), kv_cache, seqlens, block_table, schedule, softmax_scale=0.07, causal=True,
                        cu_seqlens_q=cu_seqlens_q, max_seqlen_q=4, out=out, lse=lse, workspace=workspace)
    return out, lse


def test_make_fx_records_an_engine_step_into_its_own_buffers():
    torch._dynamo.reset()
    with FakeTensorMode(shape_env=ShapeEnv()):
        _, kv_cache, seqlens, block_table = fake_step_inputs(3, 1, 16, 1)
        q = torch.empty(7, 16, 576, dtype=torch.bfloat16, device="cuda")
        ints = dict(dtype=torch.int32, device="cuda")
        inputs = (q[..., :512], q[..., 512:], kv_cache[:, :, 0], seqlens, block_table, torch.empty(4, **ints),
                  torch.empty(3, **ints), torch.empty(132, 8, **ints), torch.empty(4, **ints),
                  torch.empty(7, 16, 512, dtype=torch.bfloat16, device="cuda"), torch.empty(7, 16, device="cuda"),
                  torch.empty(1 << 25, dtype=torch.uint8, device="cuda"))
        graph = make_fx(engine_step, tracing_mode="fake")(*inputs)
    targets = [n.target for n in graph.graph.nodes if n.op == "call_function"]
    assert targets.count(torch.ops.zarn_mla.plan_out.default) == 1
    assert targets.count(torch.ops.zarn_mla.attend_out.default) == 2
