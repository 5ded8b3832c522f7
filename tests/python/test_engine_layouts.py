"""The query as engines hold it, on the CPU emulator: the latent/rope pair read from its own two
tensors, flat tokens with per-request query lengths (cu_seqlens_q), and the schedules planned for
them, against float64 attention and against the call of one concatenated query."""

import pytest
import torch

import zarn_emulator
import zarn_mla
from zarn_reference import assert_lse_close, assert_out_close, make_case, plain_attention, quantised

SCALE = 576**-0.5


def pair_of_own_tensors(q):
    """q as (q_nope, q_pe) of two tensors: the latent part a view with a padded row, the rope part
    contiguous."""
    padded = torch.full((*q.shape[:-1], 640), float("nan"), dtype=q.dtype)
    padded[..., :512] = q[..., :512]
    return padded[..., :512], q[..., 512:].contiguous()


def flat_step(query_lens, context_lens, heads_q, dtype, page_size, fp8, leading_tokens=0, trailing_tokens=0,
              seed=0):
    """A step of flat tokens: q [tokens, heads, 576] with `leading_tokens` before the first request's
    and `trailing_tokens` after the last one's (no request's, NaN), the cache (as stored and as the
    float64 it stands for), lengths, block table, cu_seqlens_q and the per-request query lengths."""
    batch = len(query_lens)
    _, kcache, seqlens, block_table = make_case(batch, 1, heads_q, 1, list(context_lens), dtype, seed=seed,
                                                page_size=page_size)
    tokens = leading_tokens + sum(query_lens) + trailing_tokens
    gen = torch.Generator().manual_seed(seed + 1)
    q = (torch.randn(tokens, heads_q, 576, generator=gen) * 2.0).to(dtype)
    q[:leading_tokens] = float("nan")
    q[tokens - trailing_tokens:] = float("nan")
    lens = torch.tensor(query_lens, dtype=torch.int32)
    cu_seqlens_q = torch.cat([torch.zeros(1, dtype=torch.int32), lens.cumsum(0).int()]) + leading_tokens
    stored, real = (quantised(kcache, 0.5) if fp8 else (kcache, kcache))
    return q, stored, real, seqlens, block_table, cu_seqlens_q.int(), lens


def flat_attention(q, real_cache, seqlens, block_table, cu_seqlens_q, causal):
    """float64 attention of each request's tokens to its own sequence: [(first token, out, lse)]."""
    results = []
    for b in range(seqlens.shape[0]):
        first, last = int(cu_seqlens_q[b]), int(cu_seqlens_q[b + 1])
        if last == first:
            continue
        out, lse = plain_attention(q[first:last][None], real_cache, seqlens[b:b + 1], block_table[b:b + 1], SCALE,
                                   causal)
        results.append((first, out[0], lse[0].T))
    return results


# name, dtype, query lengths, context lengths, heads, page size, causal, FP8, multiprocessors
MIXED_QUERY_CASES = [
    ("decodes_beside_verifications_128_heads", torch.bfloat16, [1, 1, 4, 1, 0, 4], [300, 8736, 700, 65, 0, 130],
     128, 64, True, False, 132),
    ("lengths_0_to_17_16_heads", torch.bfloat16, [0, 1, 2, 3, 5, 8, 13, 17], [0, 17, 64, 65, 200, 1000, 18, 2000],
     16, 16, True, False, 132),
    ("not_causal_64_heads_pages_of_1", torch.float16, [2, 1, 1, 0, 3], [130, 1, 64, 7, 300], 64, 1, False, False, 132),
    ("fp8_small_tiles", torch.bfloat16, [1, 2, 0, 2], [500, 64, 33, 1000], 16, 64, True, True, 132),
    ("fp8_64_row_tiles", torch.float16, [1, 3, 0, 2], [700, 90, 5, 256], 64, 16, True, True, 132),
    ("split_over_few_multiprocessors_128_heads", torch.bfloat16, [4, 1, 0, 3, 1], [2000, 900, 100, 1500, 64],
     128, 64, True, False, 16),
    ("fp8_split_over_few_multiprocessors", torch.bfloat16, [2, 1, 2], [3000, 700, 1200], 16, 64, True, True, 4),
]


@pytest.mark.parametrize("dtype, query_lens, context_lens, heads_q, page_size, causal, fp8, num_sm",
                         [c[1:] for c in MIXED_QUERY_CASES], ids=[c[0] for c in MIXED_QUERY_CASES])
def test_mixed_query_lengths_against_float64(dtype, query_lens, context_lens, heads_q, page_size, causal, fp8, num_sm):
    q, stored, real, seqlens, block_table, cu_seqlens_q, lens = flat_step(query_lens, context_lens, heads_q, dtype,
                                                                          page_size, fp8, leading_tokens=2,
                                                                          trailing_tokens=1)
    longest = max(query_lens)
    schedule = zarn_emulator.plan(seqlens, longest, heads_q, 1, num_sm=num_sm, query_lens=lens)
    extra = {"kv_scale": torch.tensor([0.5])} if fp8 else {}
    out, lse = zarn_emulator.attend(pair_of_own_tensors(q), stored, seqlens, block_table, schedule,
                                    softmax_scale=SCALE, causal=causal, cu_seqlens_q=cu_seqlens_q,
                                    max_seqlen_q=longest, num_sm=num_sm, **extra)
    assert zarn_emulator.last_error_count() == 0, zarn_emulator.last_report()
    assert out.shape == (q.shape[0], heads_q, 512) and lse.shape == (q.shape[0], heads_q)
    if num_sm < 132:
        assert int((schedule[1][1:] - schedule[1][:-1]).max()) > 1, "the case is meant to split a sequence"
    for first, want_out, want_lse in flat_attention(q, real, seqlens, block_table, cu_seqlens_q, causal):
        tokens = want_out.shape[0]
        assert_out_close(out[first:first + tokens], want_out)
        assert_lse_close(lse[first:first + tokens], want_lse)


# Equal query lengths whose flat schedule is the concatenated call's (one query tile per pass):
# dtype, query length, heads, FP8.
SAME_SCHEDULE_CASES = [
    ("one_token_128_heads", torch.bfloat16, 1, 128, False),
    ("two_tokens_32_heads", torch.float16, 2, 32, False),
    ("fp8_two_tokens_16_heads", torch.bfloat16, 2, 16, True),
    ("fp8_one_token_64_heads", torch.float16, 1, 64, True),
]


@pytest.mark.parametrize("dtype, q_seq_len, heads_q, fp8", [c[1:] for c in SAME_SCHEDULE_CASES],
                         ids=[c[0] for c in SAME_SCHEDULE_CASES])
def test_the_pair_and_flat_tokens_give_the_bits_of_the_concatenated_call(dtype, q_seq_len, heads_q, fp8):
    lengths = [700, 65, 3000]
    q, kcache, seqlens, block_table = make_case(len(lengths), q_seq_len, heads_q, 1, lengths, dtype, page_size=16)
    extra = {"kv_scale": torch.tensor([0.5])} if fp8 else {}
    if fp8:
        kcache, _ = quantised(kcache, 0.5)
    causal = q_seq_len > 1

    def call(query, schedule, **flat):
        return zarn_emulator.attend(query, kcache, seqlens, block_table, schedule, softmax_scale=SCALE, causal=causal,
                                    **flat, **extra)

    uniform = zarn_emulator.plan(seqlens, q_seq_len, heads_q, 1)
    out, lse = call(q, uniform)
    pair_out, pair_lse = call(pair_of_own_tensors(q), uniform)
    assert zarn_emulator.last_bytes_read("q_pe")[0][1] == q[..., 512:].numel() * q.element_size()

    lens = torch.full((len(lengths),), q_seq_len, dtype=torch.int32)
    per_request = zarn_emulator.plan(seqlens, q_seq_len, heads_q, 1, query_lens=lens)
    assert torch.equal(per_request[1], uniform[1]) and torch.equal(per_request[0][:, :5], uniform[0][:, :5])
    flat = dict(cu_seqlens_q=torch.arange(len(lengths) + 1, dtype=torch.int32) * q_seq_len, max_seqlen_q=q_seq_len)
    tokens = q.reshape(-1, heads_q, 576)
    for query in (tokens, pair_of_own_tensors(tokens)):
        flat_out, flat_lse = call(query, per_request, **flat)
        assert torch.equal(flat_out.view(out.shape), out)
        assert torch.equal(flat_lse.view(len(lengths), q_seq_len, heads_q).transpose(1, 2), lse)
    assert torch.equal(pair_out, out) and torch.equal(pair_lse, lse)


# A schedule planned for other query lengths, or for equal ones where the call has flat tokens (and
# the other way round), is caught as a stale one: the call's rows come back NaN. (A request planned
# with tokens that has none in the call has no rows to mark, and no result to get wrong.)
STALE_QUERY_CASES = [
    ("other_query_lengths", [1, 3, 2], [1, 2, 2]),
    ("tokens_of_a_request_planned_without", [1, 1, 2], [1, 0, 2]),
    ("planned_for_equal_lengths", [2, 2, 2], None),
]


@pytest.mark.parametrize("call_lens, plan_lens", [c[1:] for c in STALE_QUERY_CASES], ids=[c[0] for c in STALE_QUERY_CASES])
def test_a_schedule_of_other_query_lengths_is_stale(call_lens, plan_lens):
    q, stored, _, seqlens, block_table, cu_seqlens_q, lens = flat_step(call_lens, [900, 130, 64], 16, torch.bfloat16,
                                                                       64, False)
    fresh = zarn_emulator.plan(seqlens, 3, 16, 1, num_sm=6, query_lens=lens)
    stale = (zarn_emulator.plan(seqlens, 3, 16, 1, num_sm=6) if plan_lens is None else
             zarn_emulator.plan(seqlens, 3, 16, 1, num_sm=6, query_lens=torch.tensor(plan_lens, dtype=torch.int32)))
    for schedule, is_stale in ((fresh, False), (stale, True)):
        out, lse = zarn_emulator.attend(q, stored, seqlens, block_table, schedule, softmax_scale=SCALE, causal=True,
                                        cu_seqlens_q=cu_seqlens_q, max_seqlen_q=3, num_sm=6)
        assert bool(lse.isnan().any()) == is_stale
    with pytest.raises(ValueError, match="the schedule was planned for other lengths"):
        zarn_mla.check_schedule(lse)


def test_equal_lengths_planned_per_request_are_stale_for_a_batched_query():
    q, kcache, seqlens, block_table = make_case(2, 2, 16, 1, [300, 70], torch.bfloat16)
    schedule = zarn_emulator.plan(seqlens, 2, 16, 1, query_lens=torch.tensor([2, 2], dtype=torch.int32))
    _, lse = zarn_emulator.attend(q, kcache, seqlens, block_table, schedule, softmax_scale=SCALE, causal=True)
    assert lse.isnan().all()


def test_query_lengths_past_the_largest_planned_make_a_schedule_no_call_can_use():
    q, stored, _, seqlens, block_table, cu_seqlens_q, lens = flat_step([1, 4, 2], [900, 130, 64], 16, torch.bfloat16,
                                                                       64, False)
    schedule = zarn_emulator.plan(seqlens, 3, 16, 1, query_lens=lens)
    assert not bool((schedule[0][:, 7] == 0x7a726e31).any()), "no row is marked as fingerprinted"
    _, lse = zarn_emulator.attend(q, stored, seqlens, block_table, schedule, softmax_scale=SCALE, causal=True,
                                  cu_seqlens_q=cu_seqlens_q, max_seqlen_q=3)
    # Each request's first max_seqlen_q tokens are marked; the longer one's last token is not written.
    for b in range(3):
        first = int(cu_seqlens_q[b])
        assert lse[first:min(int(cu_seqlens_q[b + 1]), first + 3)].isnan().all()
    with pytest.raises(ValueError, match="the schedule was planned for other lengths"):
        zarn_mla.check_schedule(lse)


def test_results_land_in_the_callers_strided_tensors_and_nowhere_else():
    q, stored, _, seqlens, block_table, cu_seqlens_q, lens = flat_step([2, 0, 3], [700, 50, 2000], 64, torch.bfloat16,
                                                                       16, False, leading_tokens=1)
    tokens = q.shape[0]
    schedule = zarn_emulator.plan(seqlens, 3, 64, 1, query_lens=lens)
    call = dict(softmax_scale=SCALE, causal=True, cu_seqlens_q=cu_seqlens_q, max_seqlen_q=3)
    want_out, want_lse = zarn_emulator.attend(q, stored, seqlens, block_table, schedule, **call)
    out_buffer = torch.full((tokens, 64, 640), -7.0, dtype=torch.bfloat16)
    lse_buffer = torch.full((tokens, 68), -7.0)
    workspace = torch.empty(1 << 27, dtype=torch.uint8)
    out, lse = zarn_emulator.attend(q, stored, seqlens, block_table, schedule, **call, out=out_buffer[..., :512],
                                    lse=lse_buffer[:, :64], workspace=workspace)
    assert out.data_ptr() == out_buffer.data_ptr() and lse.data_ptr() == lse_buffer.data_ptr()
    rows = slice(1, tokens)  # the leading token is no request's
    assert torch.equal(out[rows], want_out[rows]) and torch.equal(lse[rows], want_lse[rows])
    assert (out_buffer[..., 512:] == -7).all() and (lse_buffer[:, 64:] == -7).all() and (lse_buffer[0] == -7).all()


def test_plan_writes_into_the_callers_schedule():
    seqlens = torch.tensor([700, 0, 3000], dtype=torch.int32)
    lens = torch.tensor([1, 0, 4], dtype=torch.int32)
    want = zarn_emulator.plan(seqlens, 4, 128, 1, query_lens=lens)
    out = (torch.full_like(want[0], -1), torch.full_like(want[1], -1))
    got = zarn_emulator.plan(seqlens, 4, 128, 1, query_lens=lens, out=out)
    assert got[0] is out[0] and torch.equal(out[0], want[0]) and torch.equal(out[1], want[1])
    # 66 partitions of the light section, 16 of the heavy one (4 tokens: 8 query tiles).
    with pytest.raises(ValueError, match=r"plan: out must be contiguous int32 tensors \(tile_scheduler_metadata \[82, 8\]"):
        zarn_emulator.plan(seqlens, 4, 128, 1, query_lens=lens, out=(out[0][:-1], out[1]))


def test_a_schedule_of_flat_tokens_has_the_sections_of_the_calls_device():
    # 128 heads, up to 4 tokens: 66 partitions for the one-token requests (2 query tiles of 64 rows)
    # and 16 for the four-token ones (8 tiles) on 132 multiprocessors; on 16, 8 and 2.
    q, stored, _, seqlens, block_table, cu_seqlens_q, lens = flat_step([1, 4, 1], [700, 130, 65], 128, torch.bfloat16,
                                                                       64, False)
    assert zarn_emulator.plan(seqlens, 4, 128, 1, query_lens=lens)[0].shape[0] == 66 + 16
    schedule = zarn_emulator.plan(seqlens, 4, 128, 1, num_sm=16, query_lens=lens)
    assert schedule[0].shape[0] == 8 + 2
    call = dict(softmax_scale=SCALE, causal=True, cu_seqlens_q=cu_seqlens_q, max_seqlen_q=4)
    with pytest.raises(ValueError, match=r"attend: tile_scheduler_metadata has 10 rows; plan\(\.\.\., query_lens=\.\.\.\) "
                                         r"on q's device makes 82 for this head layout and max_seqlen_q"):
        zarn_emulator.attend(q, stored, seqlens, block_table, schedule, **call)
    zarn_emulator.attend(q, stored, seqlens, block_table, schedule, **call, num_sm=16)
    assert zarn_emulator.last_launches()[0]["grid"] == (8, 1, 10)


@pytest.mark.parametrize("seed", range(4))
def test_each_section_of_the_plan_hands_out_its_requests_blocks_once(seed):
    gen = torch.Generator().manual_seed(seed)
    batch = int(torch.randint(1, 300, (1,), generator=gen))
    lengths = torch.randint(0, 5000, (batch,), generator=gen, dtype=torch.int32)
    lens = torch.randint(0, 5, (batch,), generator=gen, dtype=torch.int32)
    lens[0] = 4  # a heavy request, so that there are two sections
    metadata, num_splits = zarn_emulator.plan(lengths, 4, 128, 1, query_lens=lens)
    light_rows = 66  # 132 multiprocessors / 2 query tiles of one token's 128 rows
    assert metadata.shape[0] == light_rows + 16
    heavy = [int(n) * 128 > 128 for n in lens.tolist()]
    owners = [[0] * -(-int(n) // 64) for n in lengths.tolist()]
    pieces = [0] * batch
    for r, (start_idx, start_token, last_idx, end_token, start_split) in enumerate(metadata[:, :5].tolist()):
        section_heavy = r >= light_rows
        for i in range(start_idx, min(last_idx, batch - 1) + 1):
            if heavy[i] != section_heavy or (not heavy[i] and lens[i] == 0):
                continue
            if i == start_idx:
                assert start_split == pieces[i]
            begin = start_token // 64 if i == start_idx else 0
            end = -(-(end_token if i == last_idx else int(lengths[i])) // 64)
            for b in range(begin, end):
                owners[i][b] += 1
            pieces[i] += 1
    for i in range(batch):
        if lens[i] == 0:  # no rows: passed by both walks, one empty piece
            assert int(num_splits[i + 1] - num_splits[i]) == 1
            continue
        assert all(n == 1 for n in owners[i]), f"request {i}"
        assert int(num_splits[i + 1] - num_splits[i]) == pieces[i], f"request {i}"
