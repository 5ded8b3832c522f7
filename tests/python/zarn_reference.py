"""A model of the attention kernels' schedule and arithmetic, in PyTorch on the CPU.

For a plan (metadata table and num_splits) it computes every partition's piece of every sequence
block by block, last block first, with the online softmax in base 2, P rounded to the element
type, row sums kept per lane and reduced at the end, and then the combine of split sequences.
"""

import ctypes
import math
import pathlib

import torch

from zarn_mla import HEAD_SIZE, PAGE_SIZE, VALUE_SIZE

ROOT = pathlib.Path(__file__).resolve().parents[2]
PLAN_LIBRARY = ROOT / "tests" / "cpp" / "build" / "libzarn_plan_host.so"
LOG2E = 1.4426950408889634
LN2 = 0.693147182
BLOCK = PAGE_SIZE
INF = float("inf")


def fold_query(q: torch.Tensor, num_heads_kv: int) -> torch.Tensor:
    """The query heads that share a KV head as rows, as the kernels see them: [batch, q_seq_len x
    group, num_heads_kv, 576], row r of KV head k being position r // group of head k x group + r % group."""
    batch, q_seq_len, num_heads_q, head_size = q.shape
    group = num_heads_q // num_heads_kv
    return q.view(batch, q_seq_len, num_heads_kv, group, head_size).transpose(2, 3).reshape(
        batch, q_seq_len * group, num_heads_kv, head_size)


def unfold_results(out: torch.Tensor, lse: torch.Tensor, q_seq_len: int, num_heads_q: int):
    """Results by rows [batch, rows, num_heads_kv, 512] and [batch, num_heads_kv, rows] in the
    caller's layout [batch, q_seq_len, num_heads_q, 512] and [batch, num_heads_q, q_seq_len]."""
    batch, _, num_heads_kv, width = out.shape
    group = num_heads_q // num_heads_kv
    out = out.view(batch, q_seq_len, group, num_heads_kv, width).transpose(2, 3).reshape(
        batch, q_seq_len, num_heads_q, width)
    lse = lse.view(batch, num_heads_kv, q_seq_len, group).transpose(2, 3).reshape(batch, num_heads_q, q_seq_len)
    return out, lse


def host_plan(seqlens_k, num_partitions):
    """The planner's walk (the kernel's own source, built as tests/cpp/build/libzarn_plan_host.so)."""
    library = ctypes.CDLL(str(PLAN_LIBRARY))
    batch = len(seqlens_k)
    lengths = (ctypes.c_int * batch)(*seqlens_k)
    table = (ctypes.c_int * (8 * num_partitions))(*([-1] * (8 * num_partitions)))
    splits = (ctypes.c_int * (batch + 1))()
    assert library.zarn_plan_host(lengths, batch, num_partitions, table, splits) == 1
    return torch.tensor(list(table), dtype=torch.int32).view(num_partitions, 8), torch.tensor(list(splits), dtype=torch.int32)


def _lane_columns():
    """Columns of each of the four lanes of a row, in the order the lane sums them."""
    return [[8 * j + 2 * lane + e for j in range(8) for e in (0, 1)] for lane in range(4)]


LANE_COLUMNS = _lane_columns()


def _piece(q_rows, keys, block_end, block_begin, seqlen_k, scale, causal, key_limits, dtype):
    """One partition's piece of one sequence for the rows q_rows [R, 576] of one KV head."""
    lam = torch.tensor(scale * LOG2E, dtype=torch.float64).float().item()
    rows = q_rows.shape[0]
    m = torch.full((rows,), -INF)
    lanes = torch.zeros(rows, 4)
    o = torch.zeros(rows, VALUE_SIZE)
    qf = q_rows.float()
    for n in range(block_end - 1, block_begin - 1, -1):
        k = keys(n).float()  # [64, 576], rows past the sequence are zero
        s = qf @ k.T
        key = n * BLOCK + torch.arange(BLOCK)
        if causal:
            masked = key[None, :] > key_limits[:, None]
        else:
            masked = (key >= seqlen_k)[None, :].expand(rows, BLOCK)
        s = s.masked_fill(masked, -INF)
        first = n == block_end - 1
        m_new = s.max(dim=1).values if first else torch.maximum(m, s.max(dim=1).values)
        offset = torch.where(m_new == -INF, torch.zeros_like(m_new), m_new)
        p = torch.exp2((s - offset[:, None]) * lam)
        if first:
            alpha = torch.zeros(rows)
        else:
            alpha = torch.where(m_new == -INF, torch.zeros_like(m_new), torch.exp2((m - m_new) * lam))
        for lane, cols in enumerate(LANE_COLUMNS):
            part = p[:, cols]
            acc = part[:, 0] if first else alpha * lanes[:, lane] + part[:, 0]
            for c in range(1, len(cols)):
                acc = acc + part[:, c]
            lanes[:, lane] = acc
        m = m_new
        o = alpha[:, None] * o + p.to(dtype).float() @ k[:, :VALUE_SIZE]
    total = (lanes[:, 0] + lanes[:, 2]) + (lanes[:, 1] + lanes[:, 3])
    empty = (total == 0) | torch.isnan(total)
    inv = torch.where(empty, torch.ones_like(total), 1.0 / total)
    lse = m * scale + torch.log2(total) * LN2
    return o * inv[:, None], lse, empty


def reference_attention(q, kcache, seqlens_k, block_table, table, num_splits, scale, causal):
    """Output [b, s, hq, 512] (q's dtype) and lse [b, hq, s] (float32), following the schedule."""
    num_heads_k = kcache.shape[2]
    qf, group = fold_query(q, num_heads_k), q.shape[2] // num_heads_k
    b, seqlen_q = qf.shape[0], qf.shape[1]
    causal = causal and q.shape[1] > 1
    lengths = [int(x) for x in seqlens_k]
    out = torch.zeros(b, seqlen_q, num_heads_k, VALUE_SIZE)
    lse = torch.zeros(b, num_heads_k, seqlen_q)
    pieces = {}
    for row in table.tolist():
        start_idx, start_token, last_idx, end_token, start_split = row[:5]
        if start_idx >= b or start_idx > last_idx:
            continue
        for i in range(start_idx, last_idx + 1):
            seqlen_k = lengths[i]
            begin = start_token // BLOCK if i == start_idx else 0
            end = end_token if i == last_idx else seqlen_k
            block_end = (end + BLOCK - 1) // BLOCK
            whole = begin == 0 and block_end == (seqlen_k + BLOCK - 1) // BLOCK

            def keys(n, h):
                page = int(block_table[i, n])
                block = kcache[page, :, h].clone()
                block[max(0, seqlen_k - n * BLOCK):] = 0
                return block

            key_limits = torch.tensor(
                [seqlen_k - 1 - math.trunc((seqlen_q - 1 - r) / group) for r in range(seqlen_q)])
            for h in range(num_heads_k):
                o, l, empty = _piece(qf[i, :, h], lambda n: keys(n, h), block_end, begin, seqlen_k, scale, causal,
                                     key_limits, q.dtype)
                if whole:
                    out[i, :, h] = o
                    lse[i, h] = torch.where(empty, torch.full_like(l, INF), l)
                else:
                    slot = int(num_splits[i]) + (start_split if i == start_idx else 0)
                    pieces.setdefault((i, h), []).append((slot, o, torch.where(empty, torch.full_like(l, -INF), l)))
    for (i, h), parts in pieces.items():
        parts.sort(key=lambda x: x[0])
        lses = torch.stack([p[2] for p in parts])  # [splits, rows]
        mx = lses.max(dim=0).values
        mx = torch.where(mx == -INF, torch.zeros_like(mx), mx)
        total = torch.exp(lses - mx).sum(dim=0)
        merged = torch.where((total == 0) | torch.isnan(total), torch.full_like(total, INF), torch.log(total) + mx)
        weights = torch.exp(lses - merged)
        acc = torch.zeros(seqlen_q, VALUE_SIZE)
        for w, part in zip(weights, parts):
            acc = acc + w[:, None] * part[1]
        out[i, :, h] = acc
        lse[i, h] = merged
    return unfold_results(out.to(q.dtype), lse, q.shape[1], q.shape[2])


def plain_attention(q, kcache, seqlens_k, block_table, scale, causal):
    """Softmax attention in float64, per sequence, over the gathered cache: the ground truth."""
    b, s, hq, _ = q.shape
    hk = kcache.shape[2]
    group = hq // hk
    out = torch.zeros(b, s, hq, VALUE_SIZE, dtype=torch.float64)
    lse = torch.full((b, hq, s), INF, dtype=torch.float64)
    causal = causal and s > 1
    for i in range(b):
        n = int(seqlens_k[i])
        if n == 0:
            continue
        page_size = kcache.shape[1]
        pages = block_table[i, : (n + page_size - 1) // page_size].long()
        kv = kcache[pages].reshape(-1, hk, kcache.shape[-1])[:n].double()  # [n, hk, 576]
        for h in range(hq):
            k = kv[:, h // group]
            scores = scale * (q[i, :, h].double() @ k.T)  # [s, n]
            if causal:
                limit = n - s + torch.arange(s)
                scores = scores.masked_fill(torch.arange(n)[None, :] > limit[:, None], -INF)
            row_lse = torch.logsumexp(scores, dim=1)
            probs = torch.exp(scores - row_lse[:, None]).nan_to_num(0.0)
            out[i, :, h] = probs @ k[:, :VALUE_SIZE]
            lse[i, h] = torch.where(torch.isinf(row_lse), torch.full_like(row_lse, INF), row_lse)
    return out, lse


def make_case(batch, q_seq_len, num_heads_q, num_heads_k, seqlens, dtype, seed=0, device="cpu", page_size=BLOCK):
    """Random inputs with a shuffled block table over a shared pool of pages of `page_size` tokens;
    the slots no sequence uses (spare pages, the rest of each sequence's last page) hold NaN."""
    gen = torch.Generator().manual_seed(seed)
    max_pages = max(1, max((n + page_size - 1) // page_size for n in seqlens))
    num_pages = batch * max_pages + 3
    kcache = (torch.randn(num_pages, page_size, num_heads_k, HEAD_SIZE, generator=gen) * 0.5).to(dtype)
    q = (torch.randn(batch, q_seq_len, num_heads_q, HEAD_SIZE, generator=gen) * 2.0).to(dtype)
    block_table = torch.randperm(num_pages, generator=gen)[: batch * max_pages].view(batch, max_pages).int()
    used = torch.zeros(num_pages, page_size, dtype=torch.bool)
    for i, n in enumerate(seqlens):
        rows = torch.arange(n)
        used[block_table[i].long()[rows // page_size], rows % page_size] = True
    kcache[~used] = float("nan")
    seqlens_k = torch.tensor(seqlens, dtype=torch.int32)
    return [t.to(device) for t in (q, kcache, seqlens_k, block_table)]


def quantised(kcache, kv_scale):
    """The FP8 (e4m3) cache a 16-bit one rounds to with scale `kv_scale` (stored = real / scale), and
    the cache it stands for (stored x scale) in float64: the reference of the FP8 path."""
    stored = (kcache.float() / kv_scale).to(torch.float8_e4m3fn)
    return stored, stored.double() * kv_scale


def assert_out_close(out, want):
    """Within the element type's rounding of the largest output (P and out are rounded to it)."""
    eps = torch.finfo(out.dtype).eps
    scale = float(want.abs().max()) if want.numel() else 0.0
    torch.testing.assert_close(out.double(), want.double(), atol=2 * eps * scale + 1e-6, rtol=2 * eps)


def assert_lse_close(lse, want):
    """float32 rounding of the max and log terms: relative to the value, absolute near zero."""
    finite = torch.isfinite(want)
    assert torch.equal(torch.isfinite(lse), finite)
    assert (lse[~finite] == float("inf")).all(), "rows without keys end with +inf"
    torch.testing.assert_close(lse[finite].double(), want[finite].double(), atol=1e-5, rtol=1e-5)
