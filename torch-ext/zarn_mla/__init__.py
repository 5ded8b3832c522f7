"""Multi-head latent attention decoding on Hopper GPUs.

Importing the package loads the extension module, which registers the operators under
``torch.ops._zarn_mla_k3v9qz7pdw2xm``. :func:`plan` and :func:`attend` wrap them for people;
the operators stay reachable as registered, through :data:`ops`.
"""

import torch

from . import _zarn_mla_k3v9qz7pdw2xm  # noqa: F401  (registers the operators)

NAMESPACE = "_zarn_mla_k3v9qz7pdw2xm"
ops = getattr(torch.ops, NAMESPACE)

HEAD_SIZE = 576
VALUE_SIZE = 512
PAGE_SIZE = 64


def plan(seqlens_k, query_rows_per_kv_head, num_kv_heads=1):
    """Plans one decoding step.

    Args:
        seqlens_k: int32 CUDA tensor [batch], the KV length of every sequence.
        query_rows_per_kv_head: new tokens per sequence x query heads per KV head.
        num_kv_heads: KV heads of the cache.

    Returns:
        (tile_scheduler_metadata, num_splits): int32 tensors [num_partitions, 8] and [batch + 1]
        on ``seqlens_k``'s device, to pass to :func:`attend` for every layer of the step.
    """
    metadata, num_splits = ops.get_mla_metadata(seqlens_k, query_rows_per_kv_head, num_kv_heads)
    return metadata, num_splits


def attend(q, kv_cache, seqlens_k, block_table, schedule, softmax_scale=None, causal=False):
    """Attends new query tokens to a paged KV cache.

    Args:
        q: bf16 or fp16 CUDA tensor [batch, q_seq_len, num_heads_q, 576].
        kv_cache: same dtype, [num_pages, 64, num_kv_heads, 576]; the first 512 channels of every
            row are the value.
        seqlens_k: int32 [batch], KV tokens of every sequence.
        block_table: int32 [batch, max_pages_per_sequence], the page of every 64-token block.
        schedule: the pair returned by :func:`plan` for these lengths and this head layout.
        softmax_scale: score scale; defaults to 576 ** -0.5.
        causal: mask keys past each query position (only matters for q_seq_len > 1).

    Returns:
        (out, lse): out in q's dtype [batch, q_seq_len, num_heads_q, 512] and the float32
        natural-log log-sum-exp [batch, num_heads_q, q_seq_len].
    """
    if softmax_scale is None:
        softmax_scale = HEAD_SIZE**-0.5
    metadata, num_splits = schedule
    out, lse = ops.mha_fwd_kvcache_mla(q, kv_cache, kv_cache[..., :VALUE_SIZE], VALUE_SIZE, seqlens_k, block_table,
                                       softmax_scale, causal, metadata, num_splits, 0)
    return out, lse


__all__ = ["NAMESPACE", "ops", "plan", "attend", "HEAD_SIZE", "VALUE_SIZE", "PAGE_SIZE"]
