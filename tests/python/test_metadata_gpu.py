"""get_mla_metadata on an sm_90 device: checks in order, rejections, partition counts, devices."""

import pytest
import torch

import zarn_mla
from argument_cases import FUNCTIONAL_PLAN_REJECTIONS, PLAN_CHECKS, Front

pytestmark = pytest.mark.gpu

CUDA = Front(put=lambda t: t.cuda(), served="CUDA", elsewhere=lambda t: t.cpu())


def plan(seqlens_k, num_heads_per_head_k=128, num_heads_k=1):
    return zarn_mla.ops.get_mla_metadata(seqlens_k, num_heads_per_head_k, num_heads_k)


def cuda_int32(values):
    return torch.tensor(values, dtype=torch.int32, device="cuda")


# The whole table runs on the CPU against the check function; here end to end through the entry.
# A call whose only tensor is on the CPU never reaches it: the dispatcher has no CPU kernel.
END_TO_END_CHECKS = [c for c in PLAN_CHECKS if "elsewhere" not in c[0]]


@pytest.mark.parametrize("make, message", [c[1:] for c in END_TO_END_CHECKS], ids=[c[0] for c in END_TO_END_CHECKS])
def test_rejections_raise_before_anything_is_queued(make, message):
    with pytest.raises(RuntimeError) as error:
        plan(*make(CUDA))
    assert message.format(device="CUDA") in str(error.value)


def test_lengths_on_the_cpu_meet_the_dispatcher_not_the_entry():
    with pytest.raises(NotImplementedError, match="CPU"):
        plan(torch.zeros(4, dtype=torch.int32), 16, 1)


def test_batch_of_4095_is_accepted():
    table, num_splits = plan(torch.full((4095,), 100, dtype=torch.int32, device="cuda"))
    torch.cuda.synchronize()
    assert num_splits.shape == (4096,)
    assert int(num_splits[0]) == 0 and int(num_splits[-1]) >= 4095


@pytest.mark.parametrize("num_heads_k, num_heads_per_head_k", [(1, 1), (1, 64), (1, 65), (1, 128), (2, 65), (5, 16)])
def test_partition_count_fills_the_multiprocessors(num_sm, num_heads_k, num_heads_per_head_k):
    tiles = -(-num_heads_per_head_k // 64)
    table, num_splits = plan(cuda_int32([4096, 10]), num_heads_per_head_k, num_heads_k)
    assert table.shape == (num_sm // num_heads_k // tiles, 8)
    assert table.dtype == torch.int32 and num_splits.dtype == torch.int32
    assert num_splits.shape == (3,)


def test_64_and_65_rows_differ_by_a_factor_of_two(num_sm):
    assert plan(cuda_int32([1]), 64)[0].shape[0] == 2 * plan(cuda_int32([1]), 65)[0].shape[0] + num_sm % 2


def test_worked_example_on_the_device(num_sm):
    # The KV head count that leaves exactly 4 partitions, where the device has one.
    heads = num_sm // 4
    if heads == 0 or num_sm // heads != 4:
        pytest.skip(f"{num_sm} multiprocessors give no head count with exactly 4 partitions")
    table, num_splits = plan(cuda_int32([1000]), 16, heads)
    torch.cuda.synchronize()
    assert table[:, :5].tolist() == [[0, 0, 0, 384, 0], [0, 384, 0, 768, 1], [0, 768, 0, 1000, 2], [1, 0, 0, 1000, 0]]
    assert num_splits.tolist() == [0, 3]


def test_count_comes_from_the_device_of_the_lengths():
    if torch.cuda.device_count() < 2 or torch.cuda.get_device_capability(1) != (9, 0):
        pytest.skip("needs a second sm_90 CUDA device")
    with torch.cuda.device(1):
        seqlens = cuda_int32([100, 200])
    with torch.cuda.device(0):
        expected = torch.cuda.get_device_properties(1).multi_processor_count
        table, num_splits = plan(seqlens, 16, 1)
        assert torch.cuda.current_device() == 0
    assert table.device == seqlens.device and num_splits.device == seqlens.device
    assert table.shape[0] == expected
    torch.cuda.synchronize(1)
    assert num_splits.tolist()[0] == 0


@pytest.mark.parametrize("counts", [c[1] for c in FUNCTIONAL_PLAN_REJECTIONS], ids=[c[0] for c in FUNCTIONAL_PLAN_REJECTIONS])
def test_functional_plan_rejects_head_counts_that_do_not_fold(counts):
    with pytest.raises(RuntimeError, match="plan: num_heads_kv must be positive and divide num_heads_q"):
        zarn_mla.plan(cuda_int32([100]), *counts)


def test_functional_plan_folds_the_heads_as_the_planner_expects():
    seqlens = cuda_int32([5000, 10, 0])
    folded = plan(seqlens, 2 * 64, 2)
    functional = zarn_mla.plan(seqlens, 2, 128, 2)
    assert all(torch.equal(a, b) for a, b in zip(folded, functional))
