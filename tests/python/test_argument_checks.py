"""The entries' argument checks without a GPU: the whole table against the check function that the
entries run (through the module's binding, on fake CUDA tensors), through the fake kernels of the
functional operators, and through the emulator's front on CPU tensors."""

import re

import pytest
import torch
from torch._subclasses.fake_tensor import FakeTensorMode
from torch.fx.experimental.symbolic_shapes import ShapeEnv

import zarn_emulator
import zarn_mla
from argument_cases import (DECODE_CHECKS, FUNCTIONAL_MESSAGES, FUNCTIONAL_PLAN_REJECTIONS, KV_CACHE_DTYPE_CHECKS,
                            CALLER_MEMORY_CHECKS, PLAN_CHECKS, PLAN_TYPE_CHECKS, QUERY_LAYOUT_CHECKS, QUERY_LENS_CHECKS,
                            SCALE_CHECKS,
                            SCALE_VALUE_CHECKS, STANDARD_REQUEST, TYPE_CHECKS, Front, both, flat_tokens, fp8_cache,
                            kv_scale, pages_of, plan_seqlens, query_pair, uint8_cache, valid_args, with_)
from zarn_mla import argument_checks as checks

CUDA = checks.CUDA


@pytest.fixture
def fake_cuda():
    """Fake CUDA tensors made from CPU ones; the front's other device is the CPU."""
    with FakeTensorMode(shape_env=ShapeEnv()) as mode:
        yield Front(put=lambda t: mode.from_tensor(t).to("cuda"), served="CUDA", elsewhere=lambda t: t.cpu())


def cpu_front():
    """The emulator's tensors: CPU ones; the meta device is one it does not serve."""
    return Front(put=lambda t: t, served="CPU", elsewhere=lambda t: t.to("meta"))


def first_decode_failure(args, capability=(9, 0)):
    arguments = checks.decode_arguments(args["q"], args["kcache"], args["vcache_"], args["head_size_v"],
                                        args["seqlens_k"], args["block_table"], args["softmax_scale"],
                                        args["is_causal_"], args["tile_scheduler_metadata"], args["num_splits"],
                                        CUDA, capability)
    return checks.first_failure(zarn_mla._check_decode, arguments)


def expressible_by_attend(args):
    """attend passes kv_cache[..., :512] as the values and 512 as their width."""
    k, v = args["kcache"], args["vcache_"]
    values = k[..., :512] if k.dim() > 0 else k
    return (args["head_size_v"] == 512 and v.untyped_storage()._cdata == k.untyped_storage()._cdata
            and (v.shape, v.stride(), v.storage_offset()) == (values.shape, values.stride(), values.storage_offset()))


def attend(module, args):
    return module.attend(args["q"], args["kcache"], args["seqlens_k"], args["block_table"],
                         (args["tile_scheduler_metadata"], args["num_splits"]), softmax_scale=args["softmax_scale"],
                         causal=args["is_causal_"], kv_scale=args.get("kv_scale"),
                         kv_cache_dtype=args.get("kv_cache_dtype"), cu_seqlens_q=args.get("cu_seqlens_q"),
                         max_seqlen_q=args.get("max_seqlen_q", 0), out=args.get("out"), lse=args.get("lse"),
                         workspace=args.get("workspace"))


DECODE_IDS = [c[0] for c in DECODE_CHECKS]
# The cases the functional forms can express: those that leave the value view as attend makes it.
ATTEND_CHECKS = [(name, change, FUNCTIONAL_MESSAGES.get(name, message)) for name, change, message in DECODE_CHECKS
                 if expressible_by_attend(change(valid_args(cpu_front()), cpu_front()))
                 and FUNCTIONAL_MESSAGES.get(name, message) is not None]
ATTEND_IDS = [c[0] for c in ATTEND_CHECKS]


def test_valid_arguments_pass_every_check(fake_cuda):
    for dtype in (torch.bfloat16, torch.float16):
        assert first_decode_failure(valid_args(fake_cuda, dtype)) is None


@pytest.mark.parametrize("change, message", [c[1:] for c in DECODE_CHECKS], ids=DECODE_IDS)
def test_the_check_function_reports_the_first_failed_check(fake_cuda, change, message):
    failure = first_decode_failure(change(valid_args(fake_cuda), fake_cuda))
    assert failure is not None and message.format(device="CUDA") in failure, failure


@pytest.mark.parametrize("capability", [(8, 0), (9, 1), (10, 0)])
def test_other_devices_fail_the_sm90_check_first(fake_cuda, capability):
    args = valid_args(fake_cuda)
    args["kcache"] = args["kcache"].half()  # would fail the dtype check next
    assert first_decode_failure(args, capability) == "Expected is_sm90 to be true, but got false." + STANDARD_REQUEST


FUNCTIONAL_CHECKS = SCALE_CHECKS + TYPE_CHECKS + KV_CACHE_DTYPE_CHECKS + QUERY_LAYOUT_CHECKS + CALLER_MEMORY_CHECKS


@pytest.mark.parametrize("change, message", [c[1:] for c in ATTEND_CHECKS + FUNCTIONAL_CHECKS],
                         ids=ATTEND_IDS + [c[0] for c in FUNCTIONAL_CHECKS])
def test_the_fake_kernel_raises_what_the_entry_raises(fake_cuda, change, message):
    args = change(valid_args(fake_cuda), fake_cuda)
    with pytest.raises(RuntimeError) as error:
        attend(zarn_mla, args)
    assert message.format(device="CUDA") in str(error.value)


@pytest.mark.parametrize("change, message", [c[1:] for c in ATTEND_CHECKS + FUNCTIONAL_CHECKS + SCALE_VALUE_CHECKS],
                         ids=ATTEND_IDS + [c[0] for c in FUNCTIONAL_CHECKS + SCALE_VALUE_CHECKS])
def test_the_emulator_raises_what_the_entry_raises(change, message):
    front = cpu_front()
    args = change(valid_args(front), front)
    with pytest.raises(ValueError) as error:
        attend(zarn_emulator, args)
    assert message.format(device="CPU") in str(error.value)


@pytest.mark.parametrize("change", [pages_of(1), pages_of(16), both(fp8_cache, kv_scale(0.5)),
                                    both(pages_of(32), both(fp8_cache, kv_scale(2.0))),
                                    both(fp8_cache, kv_scale(0.5, rank=9)),
                                    with_(kcache=lambda a, f: a["kcache"][:, :, 0]),
                                    both(uint8_cache, both(kv_scale(0.5), with_(kv_cache_dtype=lambda a, f: "fp8_e4m3"))),
                                    both(pages_of(16), both(uint8_cache, both(kv_scale(0.5), with_(
                                        kcache=lambda a, f: a["kcache"][:, :, 0], kv_cache_dtype=lambda a, f: "fp8_e4m3")))),
                                    query_pair, both(flat_tokens, query_pair), both(query_pair, both(fp8_cache, kv_scale(0.5)))],
                         ids=["pages_of_1", "pages_of_16", "fp8", "fp8_pages_of_32", "fp8_scale_of_rank_9", "three_d",
                              "uint8_fp8", "uint8_fp8_three_d_pages_of_16", "pair", "flat_pair", "fp8_pair"])
def test_the_fake_kernel_answers_every_cache_format_and_query_layout_attend_takes(fake_cuda, change):
    args = change(valid_args(fake_cuda, heads_q=32), fake_cuda)
    out, lse = attend(zarn_mla, args)
    flat = "cu_seqlens_q" in args
    assert out.shape == ((2, 32, 512) if flat else (2, 1, 32, 512))
    assert out.dtype == torch.bfloat16 and out.device.type == "cuda"
    assert lse.shape == ((2, 32) if flat else (2, 32, 1)) and lse.dtype == torch.float32


def test_a_cpu_query_with_a_meta_cache_is_refused_not_answered():
    front = cpu_front()
    args = valid_args(front)
    args["kcache"] = args["kcache"].to("meta")
    with pytest.raises(RuntimeError, match="q must be on CUDA"):
        attend(zarn_mla, args)


def first_plan_failure(seqlens_k, num_heads_per_head_k, num_heads_k, multiprocessors=132):
    arguments = checks.plan_arguments(seqlens_k, CUDA, multiprocessors, num_heads_per_head_k=num_heads_per_head_k,
                                      num_heads_k=num_heads_k, from_counts=False)
    return checks.first_failure(zarn_mla._check_plan, arguments)


@pytest.mark.parametrize("make, message", [c[1:] for c in PLAN_CHECKS], ids=[c[0] for c in PLAN_CHECKS])
def test_planner_checks_in_order(fake_cuda, make, message):
    failure = first_plan_failure(*make(fake_cuda))
    assert failure is not None and message.format(device="CUDA") in failure, failure


def test_planner_partition_counts_of_the_worked_values(fake_cuda):
    seqlens = fake_cuda.put(torch.zeros(3, dtype=torch.int32))
    for heads_k, rows, partitions in [(1, 1, 132), (1, 64, 132), (1, 65, 66), (2, 65, 33), (5, 16, 26)]:
        sizes = checks.PlanSizes()
        arguments = checks.plan_arguments(seqlens, CUDA, 132, num_heads_per_head_k=rows, num_heads_k=heads_k,
                                          from_counts=False)
        assert checks.first_failure(zarn_mla._check_plan, arguments, sizes) is None
        assert (sizes.batch_size, sizes.seqlen_q, sizes.num_partitions) == (3, rows, partitions)


@pytest.mark.parametrize("counts", [c[1] for c in FUNCTIONAL_PLAN_REJECTIONS], ids=[c[0] for c in FUNCTIONAL_PLAN_REJECTIONS])
def test_functional_plan_refuses_counts_before_multiplying_them(fake_cuda, counts):
    seqlens = fake_cuda.put(torch.zeros(2, dtype=torch.int32))
    with pytest.raises(RuntimeError, match="plan: num_heads_kv must be positive and divide num_heads_q"):
        zarn_mla.plan(seqlens, *counts)
    with pytest.raises(ValueError, match="plan: num_heads_kv must be positive and divide num_heads_q"):
        zarn_emulator.plan(torch.zeros(2, dtype=torch.int32), *counts)


@pytest.mark.parametrize("counts, message", [c[1:] for c in PLAN_TYPE_CHECKS], ids=[c[0] for c in PLAN_TYPE_CHECKS])
def test_every_planner_refuses_counts_of_another_type_with_the_dispatchers_message(fake_cuda, counts, message):
    with pytest.raises(RuntimeError) as error:
        zarn_mla.plan(fake_cuda.put(torch.zeros(2, dtype=torch.int32)), *counts)
    assert message in str(error.value)
    with pytest.raises(ValueError) as error:
        zarn_emulator.plan(torch.zeros(2, dtype=torch.int32), *counts)
    assert message in str(error.value)


def test_the_emulator_takes_the_scales_by_keyword_only_as_zarn_mla_does():
    front = cpu_front()
    args = both(fp8_cache, kv_scale(0.5))(valid_args(front), front)
    call = (args["q"], args["kcache"], args["seqlens_k"], args["block_table"],
            (args["tile_scheduler_metadata"], args["num_splits"]))
    for module in (zarn_mla, zarn_emulator):
        with pytest.raises(TypeError, match="positional argument"):
            module.attend(*call, args["softmax_scale"], False, args["kv_scale"])


@pytest.mark.parametrize("make, message", [c[1:] for c in PLAN_CHECKS if c[1](cpu_front())[1:] == (16, 1)],
                         ids=[c[0] for c in PLAN_CHECKS if c[1](cpu_front())[1:] == (16, 1)])
def test_emulator_planner_checks_in_order(make, message):
    seqlens, _, _ = make(cpu_front())
    with pytest.raises(ValueError) as error:
        zarn_emulator.plan(seqlens, 1, 16, 1)
    assert message.format(device="CPU") in str(error.value)


@pytest.mark.parametrize("num_sm", [0, -1, 10**4, 2 * 10**9])
def test_emulator_refuses_device_sizes_it_cannot_have(num_sm):
    with pytest.raises(ValueError, match="an emulated device has 1 to 1024 multiprocessors"):
        zarn_emulator.plan(torch.zeros(2, dtype=torch.int32), 1, 16, 1, num_sm=num_sm)


@pytest.mark.parametrize("make, message", [c[1:] for c in QUERY_LENS_CHECKS], ids=[c[0] for c in QUERY_LENS_CHECKS])
def test_every_planner_checks_the_query_lengths(fake_cuda, make, message):
    with pytest.raises(RuntimeError, match=re.escape(message)):
        zarn_mla.plan(fake_cuda.put(plan_seqlens()), 4, 16, 1, query_lens=make(fake_cuda))
    with pytest.raises(ValueError, match=re.escape(message)):
        zarn_emulator.plan(plan_seqlens(), 4, 16, 1, query_lens=make(cpu_front()))
