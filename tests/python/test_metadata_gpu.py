"""get_mla_metadata on an sm_90 device: checks in order, rejections, partition counts, devices."""

import pytest
import torch

import zarn_mla

pytestmark = pytest.mark.gpu

STANDARD_REQUEST = "  (Could this error message be improved?  If so, please report an enhancement request to PyTorch.)"


def plan(seqlens_k, num_heads_per_head_k=128, num_heads_k=1):
    return zarn_mla.ops.get_mla_metadata(seqlens_k, num_heads_per_head_k, num_heads_k)


def cuda_int32(values):
    return torch.tensor(values, dtype=torch.int32, device="cuda")


REJECTIONS = [
    # Checked in this order: a tensor failing several checks reports the first.
    ("cpu_int64", lambda: (torch.zeros(4, dtype=torch.int64), 16, 1), "seqlens_k must be on CUDA"),
    ("cpu_int32", lambda: (torch.zeros(4, dtype=torch.int32), 16, 1), "seqlens_k must be on CUDA"),
    ("noncontiguous_int64", lambda: (torch.zeros(8, dtype=torch.int64, device="cuda")[::2], 16, 1),
     "Expected seqlens_k.is_contiguous() to be true, but got false." + STANDARD_REQUEST),
    ("contiguous_int64", lambda: (torch.zeros(4, dtype=torch.int64, device="cuda"), 16, 1),
     "Expected seqlens_k.dtype() == torch::kInt32 to be true, but got false." + STANDARD_REQUEST),
    ("empty_batch", lambda: (cuda_int32([]), 16, 1), "seqlens_k must hold at least one sequence"),
    ("batch_4096", lambda: (torch.zeros(4096, dtype=torch.int32, device="cuda"), 16, 1),
     "a batch holds at most 4095 sequences, got 4096"),
    ("zero_kv_heads", lambda: (cuda_int32([1]), 16, 0), "num_heads_k must be positive, got 0"),
    ("negative_kv_heads", lambda: (cuda_int32([1]), 16, -2), "num_heads_k must be positive, got -2"),
    ("zero_rows", lambda: (cuda_int32([1]), 0, 1), "num_heads_per_head_k must be between 1 and 2147483584, got 0"),
    ("negative_rows", lambda: (cuda_int32([1]), -64, 1), "num_heads_per_head_k must be between 1 and"),
    ("rows_past_int32", lambda: (cuda_int32([1]), 2**32 + 1, 1), "num_heads_per_head_k must be between 1 and"),
    ("no_partition", lambda: (cuda_int32([1]), 16, 100000), "KV heads x 1 query tiles of 64 rows need 100000 thread blocks"),
]


@pytest.mark.parametrize("args, message", [(a, m) for _, a, m in REJECTIONS], ids=[n for n, _, _ in REJECTIONS])
def test_rejections_raise_before_anything_is_queued(args, message):
    with pytest.raises(RuntimeError) as error:
        plan(*args())
    assert message in str(error.value)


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
    if torch.cuda.device_count() < 2:
        pytest.skip("needs two CUDA devices")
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


PLAN_REJECTIONS = [
    # q_seq_len, num_heads_q, num_heads_kv
    (1, 128, 0),
    (1, 128, 3),
    (-1, 128, 1),
    (1, -128, 1),
]


@pytest.mark.parametrize("q_seq_len, num_heads_q, num_heads_kv", PLAN_REJECTIONS)
def test_functional_plan_rejects_head_counts_that_do_not_fold(q_seq_len, num_heads_q, num_heads_kv):
    with pytest.raises(RuntimeError, match="plan: num_heads_kv must be positive and divide num_heads_q"):
        zarn_mla.plan(cuda_int32([100]), q_seq_len, num_heads_q, num_heads_kv)


def test_functional_plan_folds_the_heads_as_the_planner_expects():
    seqlens = cuda_int32([5000, 10, 0])
    folded = plan(seqlens, 2 * 64, 2)
    functional = zarn_mla.plan(seqlens, 2, 128, 2)
    assert all(torch.equal(a, b) for a, b in zip(folded, functional))
