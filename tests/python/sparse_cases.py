"""Sparse decode cases: query tokens, their cache slots (with the padding and the repeats engines
give), a cache whose rows no slot names hold NaN, and attention over the named rows in float64."""

import torch

from zarn_mla import HEAD_SIZE, VALUE_SIZE
from zarn_reference import INF

SCALE = HEAD_SIZE**-0.5
E4M3_NAN = 0x7F


def cache_arguments(cache_format, scale):
    """The keywords that say a case's cache format to attend_sparse."""
    if cache_format == "packed":
        return {"kv_cache_dtype": "fp8_ds_mla"}
    if cache_format == "e4m3":
        return {"kv_scale": torch.tensor([scale], dtype=torch.float32)}
    return {}

# (id, query dtype, cache format, batch shape (tokens,) or (batch, q_seq_len), heads, topk, page size,
#  slot pattern, scale, multiprocessors): the e4m3 cache's kv_scale, the packed rows' range of scales
#  (powers of ten, drawn per row and group). Fewer multiprocessors split the tokens' slots into pieces.
CASES = [
    ("bf16_topk1", torch.bfloat16, "16-bit", (3,), 16, 1, 64, "random", None, 132),
    ("bf16_topk63_pad_start", torch.bfloat16, "16-bit", (4,), 16, 63, 64, "pad_start", None, 132),
    ("bf16_topk64_pad_middle", torch.bfloat16, "16-bit", (3,), 64, 64, 1, "pad_middle", None, 132),
    ("bf16_topk65_pad_end", torch.bfloat16, "16-bit", (3,), 128, 65, 64, "pad_end", None, 132),
    ("bf16_rows_of_minus_one", torch.bfloat16, "16-bit", (4,), 16, 100, 64, "empty_rows", None, 132),
    ("bf16_repeated_slots", torch.bfloat16, "16-bit", (2,), 16, 96, 1, "repeats", None, 132),
    ("bf16_slots_outside_the_cache", torch.bfloat16, "16-bit", (3,), 16, 70, 64, "outside", None, 132),
    ("bf16_split_over_few_sms", torch.bfloat16, "16-bit", (2,), 64, 300, 64, "pad_middle", None, 8),
    ("bf16_two_tokens_batched", torch.bfloat16, "16-bit", (2, 2), 16, 80, 64, "pad_end", None, 132),
    ("bf16_topk2048", torch.bfloat16, "16-bit", (1,), 16, 2048, 64, "pad_end", None, 132),
    ("fp16_128_heads_two_tokens", torch.float16, "16-bit", (1, 2), 128, 130, 1, "random", None, 132),
    ("e4m3_16_heads", torch.bfloat16, "e4m3", (3,), 16, 65, 64, "pad_start", 0.02, 132),
    ("e4m3_64_heads_pages_of_1", torch.bfloat16, "e4m3", (2,), 64, 63, 1, "empty_rows", 0.02, 132),
    ("e4m3_128_heads_split", torch.bfloat16, "e4m3", (2,), 128, 200, 64, "repeats", 0.02, 16),
    ("e4m3_tiny_scale", torch.bfloat16, "e4m3", (2,), 16, 64, 64, "random", 1e-30, 132),
    ("e4m3_large_scale", torch.bfloat16, "e4m3", (2,), 32, 64, 64, "random", 1e20, 132),
    ("e4m3_fp16_query", torch.float16, "e4m3", (2,), 16, 64, 1, "pad_end", 8.0, 132),
    ("packed_16_heads", torch.bfloat16, "packed", (3,), 16, 65, 64, "pad_start", (-3, 3), 132),
    ("packed_64_heads_two_tokens_pages_of_1", torch.bfloat16, "packed", (2, 2), 64, 63, 1, "empty_rows", (-6, 6), 132),
    ("packed_128_heads_split", torch.bfloat16, "packed", (2,), 128, 200, 64, "repeats", (-2, 2), 16),
    ("packed_tiny_scales", torch.bfloat16, "packed", (2,), 16, 64, 64, "outside", (-38, -30), 132),
    ("packed_large_scales", torch.bfloat16, "packed", (2,), 32, 64, 64, "random", (15, 20), 132),
    ("packed_topk2048", torch.bfloat16, "packed", (1,), 64, 2048, 64, "pad_middle", (-3, 3), 132),
]


def slot_pattern(indices: torch.Tensor, pattern: str, num_slots: int, gen: torch.Generator) -> torch.Tensor:
    """The indices with the pattern's padding (-1), repeats or slots outside the cache."""
    topk = indices.shape[-1]
    third = max(1, topk // 3)
    if pattern == "pad_start":
        indices[..., :third] = -1
    elif pattern == "pad_middle":
        indices[..., third:2 * third] = -1
    elif pattern == "pad_end":
        indices[..., topk - third:] = -1
    elif pattern == "empty_rows":
        indices.view(-1, topk)[::2] = -1
    elif pattern == "repeats":
        indices[..., 1::2] = indices[..., : topk // 2]
    elif pattern == "outside":
        indices[..., ::4] = num_slots + torch.randint(0, 1000, indices[..., ::4].shape, generator=gen, dtype=torch.int32)
        indices[..., 1::4] = -2 - torch.randint(0, 1000, indices[..., 1::4].shape, generator=gen, dtype=torch.int32)
    return indices


def packed_rows(real: torch.Tensor, exponents, gen: torch.Generator):
    """Packed FP8 rows for real rows [..., 576] with scales 10^e, e drawn from `exponents` per row and
    group: the uint8 rows [..., 656] and the rows they stand for, in float64, the latent channels as
    the kernels dequantise them: stored x scale in float32, rounded to bf16."""
    groups = real.shape[:-1] + (4,)
    low, high = exponents
    scales = (10.0 ** (low + (high - low) * torch.rand(groups, generator=gen, dtype=torch.float64))).float()
    latent = (real[..., :512] * 100).clamp(-448, 448).to(torch.float8_e4m3fn)
    rope = real[..., 512:].to(torch.bfloat16)
    packed = torch.cat([latent.view(torch.uint8), scales.view(torch.uint8), rope.view(torch.uint8)], dim=-1)
    dequantised = (latent.float().unflatten(-1, (4, 128)) * scales[..., None]).flatten(-2).to(torch.bfloat16)
    stands_for = torch.cat([dequantised.double(), rope.double()], dim=-1)
    return packed, stands_for


def make_sparse_case(dtype, cache_format, batch_shape, heads, topk, page_size, pattern, scale, seed=0):
    """(q, cache as the call takes it, indices, the cache's real rows [slots, 576] in float64).

    The cache holds more pages than the slots use, and slots of every page; rows that no index names
    hold NaN (NaN bytes for e4m3, every byte of a packed row 0xff: NaN in each of its formats), so
    that a row read but not named shows in the result."""
    gen = torch.Generator().manual_seed(seed)
    tokens = 1
    for n in batch_shape:
        tokens *= n
    num_pages = (tokens * topk + page_size - 1) // page_size + 3
    num_slots = num_pages * page_size
    q = (torch.randn(*batch_shape, heads, HEAD_SIZE, generator=gen) * 2.0).to(dtype)
    real = torch.randn(num_pages, page_size, HEAD_SIZE, generator=gen) * 0.5
    indices = torch.randint(0, num_slots, (*batch_shape, topk), generator=gen, dtype=torch.int32)
    indices = slot_pattern(indices, pattern, num_slots, gen)
    named = torch.zeros(num_slots, dtype=torch.bool)
    flat = indices.reshape(-1)
    named[flat[(flat >= 0) & (flat < num_slots)].long()] = True
    if cache_format == "packed":
        cache, rows = packed_rows(real, scale, gen)
        rows = rows.reshape(num_slots, HEAD_SIZE)
        cache.view(num_slots, -1)[~named] = 0xFF
    elif cache_format == "e4m3":
        # Stored values spread over e4m3's range whatever the scale: real = stored x kv_scale.
        cache = (real * 100).clamp(-448, 448).to(torch.float8_e4m3fn)
        rows = cache.double().reshape(num_slots, HEAD_SIZE) * scale
        cache.view(torch.uint8).view(num_slots, HEAD_SIZE)[~named] = E4M3_NAN
    else:
        cache = real.to(dtype)
        rows = cache.double().reshape(num_slots, HEAD_SIZE)
        cache.view(num_slots, HEAD_SIZE)[~named] = float("nan")
    return q, cache, indices, rows


def sparse_attention(q, rows, indices, scale=SCALE):
    """Softmax attention of every query token over its named rows, in float64: out [..., heads,
    512] and lse [..., heads]; a token with no row gives out 0 and lse +inf."""
    heads = q.shape[-2]
    q_flat = q.reshape(-1, heads, HEAD_SIZE).double()
    slots = indices.reshape(q_flat.shape[0], -1)
    out = torch.zeros(q_flat.shape[0], heads, VALUE_SIZE, dtype=torch.float64)
    lse = torch.full((q_flat.shape[0], heads), INF, dtype=torch.float64)
    for t in range(q_flat.shape[0]):
        named = slots[t][(slots[t] >= 0) & (slots[t] < rows.shape[0])].long()
        if named.numel() == 0:
            continue
        keys = rows[named]
        scores = scale * (q_flat[t] @ keys.T)
        # Against the maximum, not the log-sum-exp: where scores are so large that float64 cannot
        # tell the log-sum-exp from the maximum, repeated slots still share their weight.
        row_max = scores.amax(dim=1, keepdim=True)
        weights = torch.exp(scores - row_max)
        total = weights.sum(dim=1, keepdim=True)
        lse[t] = (row_max + total.log()).squeeze(1)
        out[t] = (weights / total) @ keys[:, :VALUE_SIZE]
    return out.view(*q.shape[:-1], VALUE_SIZE), lse.view(*q.shape[:-1])
