"""The schedule-following reference model against plain softmax attention in float64 (CPU)."""

import pytest
import torch

from zarn_reference import (assert_lse_close, assert_out_close, host_plan, make_case, plain_attention,
                            reference_attention)

SCALE = 576**-0.5

CASES = [
    # name, batch, q_seq_len, heads_q, heads_k, lengths, partitions, causal
    ("unsplit_edge_lengths", 6, 1, 16, 1, [0, 1, 63, 64, 65, 128], 6, False),
    ("split_long_sequence", 1, 1, 16, 1, [3000], 5, False),
    ("partitions_span_sequences", 5, 2, 8, 1, [100, 7, 640, 1, 300], 3, True),
    ("causal_two_positions", 2, 2, 16, 1, [65, 129], 4, True),
    ("causal_more_than_64_positions", 1, 80, 1, 1, [200], 3, True),
    ("two_kv_heads", 2, 2, 8, 2, [70, 500], 4, False),
    ("single_partition", 3, 1, 4, 1, [0, 999, 64], 1, False),
]


@pytest.mark.parametrize("batch, q_seq_len, heads_q, heads_k, lengths, partitions, causal",
                         [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_model_matches_plain_attention(batch, q_seq_len, heads_q, heads_k, lengths, partitions, causal):
    q, kcache, seqlens_k, block_table = make_case(batch, q_seq_len, heads_q, heads_k, lengths, torch.bfloat16)
    table, num_splits = host_plan(lengths, partitions)
    out, lse = reference_attention(q, kcache, seqlens_k, block_table, table, num_splits, SCALE, causal)
    want_out, want_lse = plain_attention(q, kcache, seqlens_k, block_table, SCALE, causal)
    assert out.dtype == torch.bfloat16 and lse.dtype == torch.float32
    assert out.shape == (batch, q_seq_len, heads_q, 512) and lse.shape == (batch, heads_q, q_seq_len)
    assert_out_close(out, want_out)
    assert_lse_close(lse, want_lse)


def test_one_key_gives_that_value_row():
    q, kcache, seqlens_k, block_table = make_case(1, 1, 4, 1, [1], torch.bfloat16, seed=3)
    table, num_splits = host_plan([1], 2)
    out, lse = reference_attention(q, kcache, seqlens_k, block_table, table, num_splits, SCALE, False)
    value = kcache[int(block_table[0, 0]), 0, 0, :512]
    assert torch.equal(out[0, 0], value.expand(4, 512))
    scores = SCALE * (q[0, 0].float() @ kcache[int(block_table[0, 0]), 0, 0].float())
    torch.testing.assert_close(lse[0, :, 0], scores, atol=0, rtol=1e-5)


def test_causal_with_one_position_equals_non_causal():
    q, kcache, seqlens_k, block_table = make_case(2, 1, 8, 1, [90, 200], torch.float16, seed=5)
    table, num_splits = host_plan([90, 200], 3)
    a = reference_attention(q, kcache, seqlens_k, block_table, table, num_splits, SCALE, True)
    b = reference_attention(q, kcache, seqlens_k, block_table, table, num_splits, SCALE, False)
    assert torch.equal(a[0], b[0]) and torch.equal(a[1], b[1])
