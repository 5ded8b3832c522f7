"""Multi-head latent attention decoding on Hopper GPUs.

Importing the package loads the extension module, which registers two sets of operators:

- ``torch.ops._zarn_mla_k3v9qz7pdw2xm``: ``get_mla_metadata`` and ``mha_fwd_kvcache_mla`` with
  their original schemas, reachable through :data:`ops`;
- ``torch.ops.zarn_mla``: the functional forms ``plan`` and ``attend`` of the same entries, with
  fake kernels, so that ``torch.compile`` and ``make_fx`` can trace a decoding step.

:func:`plan` and :func:`attend` call the functional forms. Both only queue work on the current
CUDA stream of their inputs' device; nothing waits for the device.
"""

from __future__ import annotations

import ctypes

import torch

from . import argument_checks
from ._built_for import OLDEST_TORCH
from ._built_for import TORCH_VERSION as BUILT_FOR_TORCH


def _release(version: str) -> tuple[int, ...]:
    """(major, minor, patch) of a torch version string such as 2.15.0+cu132 or 2.16.0.dev20270101."""
    return tuple(int(part) for part in version.split("+")[0].split(".")[:3] if part.isdigit())


def check_torch_version(built_for: str, running: str, oldest: tuple[int, int] = OLDEST_TORCH) -> None:
    """The extension uses torch's stable C++ ABI of release ``oldest``: it loads under that torch and later ones."""
    if _release(running)[:2] < tuple(oldest):
        oldest_name = ".".join(map(str, oldest))
        raise ImportError(f"zarn_mla was built against torch {built_for} for torch {oldest_name} and later, and this "
                          f"environment has torch {running}: install torch {oldest_name} or later")


check_torch_version(BUILT_FOR_TORCH, torch.__version__)

from . import _zarn_mla_k3v9qz7pdw2xm  # noqa: E402  (registers the operators)

NAMESPACE = "_zarn_mla_k3v9qz7pdw2xm"
ops = getattr(torch.ops, NAMESPACE)
functional_ops = torch.ops.zarn_mla

_module = ctypes.CDLL(_zarn_mla_k3v9qz7pdw2xm.__file__)
HEAD_SIZE, VALUE_SIZE, PAGE_SIZE, METADATA_WORDS = (ctypes.c_int.in_dll(_module, f"zarn_{name}").value for name in
                                                    ("head_size", "value_size", "page_size", "metadata_words"))

Schedule = tuple[torch.Tensor, torch.Tensor]


def plan(seqlens_k: torch.Tensor, q_seq_len: int, num_heads_q: int, num_heads_kv: int,
         query_lens: torch.Tensor | None = None, *, out: Schedule | None = None) -> Schedule:
    """Plans one decoding step; call it once per step and pass the result to every layer's :func:`attend`.

    Args:
        seqlens_k: int32 CUDA tensor [batch], the KV length of every sequence (rows of length 0
            are allowed, for example to pad a batch to the size of a captured CUDA graph).
        q_seq_len: new query tokens per sequence in this step; with ``query_lens``, the most any
            sequence has (the ``max_seqlen_q`` of the step's :func:`attend` calls).
        num_heads_q: query heads of the layer.
        num_heads_kv: KV heads of the cache; must divide ``num_heads_q``.
        query_lens: for flat tokens of mixed query lengths, int32 [batch], each sequence's new
            tokens (0 to ``q_seq_len``), on the device or the host (a host tensor is copied over;
            inside a captured graph, pass the device one). The plan balances the rows the
            sequences really have.

        out: the caller's schedule tensors to plan into (e.g. a captured graph's), shaped as the
            result: allocates nothing.

    Returns:
        The schedule ``(tile_scheduler_metadata, num_splits)``: int32 tensors
        [num_partitions, 8] and [batch + 1] on ``seqlens_k``'s device (``out`` where given).
        ``num_partitions`` depends on the multiprocessor count of that device and on the head
        layout (:func:`schedule_partitions`).
    """
    if isinstance(query_lens, torch.Tensor) and isinstance(seqlens_k, torch.Tensor) and \
            query_lens.device != seqlens_k.device:
        query_lens = query_lens.to(seqlens_k.device, non_blocking=True)
    if out is not None:
        functional_ops.plan_out(seqlens_k, q_seq_len, num_heads_q, num_heads_kv, out[0], out[1], query_lens)
        return out
    return functional_ops.plan(seqlens_k, q_seq_len, num_heads_q, num_heads_kv, query_lens)


_module.zarn_schedule_sections.restype = None
_module.zarn_schedule_sections.argtypes = [ctypes.c_int64] * 4 + [ctypes.c_int32] + [ctypes.POINTER(ctypes.c_int32)] * 2


def schedule_sections(num_heads_q: int, num_heads_kv: int, q_seq_len: int, per_request_lengths: bool = False,
                      device: torch.device | str | None = None, multiprocessors: int | None = None) -> tuple[int, int]:
    """Rows of the two sections of the schedule :func:`plan` makes on ``device`` (the current CUDA
    device by default; or on a device of ``multiprocessors``, such as an emulated one): with
    ``per_request_lengths`` (``query_lens`` given, ``q_seq_len`` the longest), the section of the
    requests of at most one token's query tiles and, where the longest query has more, the one of
    the others; else the one section of equal lengths and 0."""
    if multiprocessors is None:
        multiprocessors = torch.cuda.get_device_properties(device or torch.cuda.current_device()).multi_processor_count
    light, heavy = ctypes.c_int32(), ctypes.c_int32()
    _module.zarn_schedule_sections(multiprocessors, num_heads_kv, num_heads_q // num_heads_kv, q_seq_len,
                                   int(per_request_lengths), ctypes.byref(light), ctypes.byref(heavy))
    return light.value, heavy.value


def schedule_partitions(num_heads_q: int, num_heads_kv: int, q_seq_len: int, per_request_lengths: bool = False,
                        device: torch.device | str | None = None, multiprocessors: int | None = None) -> int:
    """Rows of the schedule :func:`plan` makes: the sum of :func:`schedule_sections`."""
    return sum(schedule_sections(num_heads_q, num_heads_kv, q_seq_len, per_request_lengths, device, multiprocessors))


_module.zarn_workspace_bytes.restype = ctypes.c_int64
_module.zarn_workspace_bytes.argtypes = [ctypes.c_int64] * 4


def workspace_size(batch_size: int, max_seqlen_q: int, num_heads_q: int, num_heads_kv: int,
                   device: torch.device | str | None = None, num_partitions: int | None = None) -> int:
    """Bytes of the ``workspace`` an :func:`attend` call of up to ``batch_size`` sequences and
    ``max_seqlen_q`` new tokens a sequence needs for its split-KV partials, with the schedule's
    partitions on ``device`` (the most any schedule of this head layout has there, unless
    ``num_partitions`` says): allocate it once, as a uint8 CUDA tensor, and pass it to every call."""
    if num_partitions is None:
        num_partitions = schedule_partitions(num_heads_q, num_heads_kv, max_seqlen_q, True, device)
    return _module.zarn_workspace_bytes(batch_size, num_partitions, num_heads_kv,
                                        max_seqlen_q * (num_heads_q // num_heads_kv))


# The element types a uint8 cache may hold, by the name engines give them.
KV_CACHE_DTYPES = {"fp8_e4m3": torch.float8_e4m3fn}
# A uint8 cache of packed FP8 rows of 656 bytes (the 512 latent channels in e4m3, four float32
# scales, one per 128 of them, then the 64 rope channels in bf16), read by attend_sparse.
PACKED_KV_CACHE_DTYPE = "fp8_ds_mla"


def paged_cache(kv_cache: torch.Tensor, kv_cache_dtype: str | None = None, packed_rows: bool = False) -> torch.Tensor:
    """The cache as the kernels take it, ``[pages, page_size, heads_kv, 576]`` in its element type,
    as a view: a three-dimensional ``[pages, page_size, 576]`` cache is one KV head, and a ``uint8``
    cache holds e4m3 bytes when ``kv_cache_dtype`` is ``"fp8_e4m3"`` (packed rows of 656 bytes when it
    is ``"fp8_ds_mla"``, which only a sparse call, ``packed_rows``, reads). Raises what ``attend`` raises."""
    if not isinstance(kv_cache, torch.Tensor):
        return kv_cache  # the operator's schema names what it wants
    if kv_cache_dtype == PACKED_KV_CACHE_DTYPE:
        if not packed_rows:
            raise RuntimeError(f"attend: kv_cache_dtype={PACKED_KV_CACHE_DTYPE!r}, packed FP8 rows, is read by "
                               "attend_sparse only")
        if kv_cache.dtype != torch.uint8:
            raise RuntimeError(f"attend_sparse: kv_cache_dtype={PACKED_KV_CACHE_DTYPE!r} is for a uint8 kv_cache of "
                               f"packed rows, got {kv_cache.dtype}")
    elif kv_cache_dtype is not None:
        if kv_cache_dtype not in KV_CACHE_DTYPES:
            names = sorted(KV_CACHE_DTYPES) + ([PACKED_KV_CACHE_DTYPE] if packed_rows else [])
            raise RuntimeError(f"attend: kv_cache_dtype must be one of {names} or None, got {kv_cache_dtype!r}")
        if kv_cache.dtype not in (torch.uint8, KV_CACHE_DTYPES[kv_cache_dtype]):
            raise RuntimeError(f"attend: kv_cache_dtype={kv_cache_dtype!r} is for a uint8 kv_cache of its bytes, got "
                               f"{kv_cache.dtype}")
        kv_cache = kv_cache.view(KV_CACHE_DTYPES[kv_cache_dtype])
    elif kv_cache.dtype == torch.uint8:
        raise RuntimeError("attend: a uint8 kv_cache holds FP8 bytes: say which with kv_cache_dtype=\"fp8_e4m3\"")
    return kv_cache.unsqueeze(2) if kv_cache.dim() == 3 else kv_cache


Query = torch.Tensor | tuple[torch.Tensor, torch.Tensor]


def query_parts(q: Query) -> tuple[torch.Tensor, torch.Tensor | None]:
    """A query as the operator takes it: (q, None) for whole rows, (q_nope, q_pe) for a pair."""
    if isinstance(q, (tuple, list)):
        if len(q) != 2:
            raise RuntimeError(f"attend: a query pair is (q_nope, q_pe), got {len(q)} tensors")
        return q[0], q[1]
    return q, None


def attend(q: Query, kv_cache: torch.Tensor, seqlens_k: torch.Tensor, block_table: torch.Tensor,
           schedule: Schedule, *, softmax_scale: float, causal: bool = False,
           kv_scale: torch.Tensor | None = None, kv_cache_dtype: str | None = None,
           cu_seqlens_q: torch.Tensor | None = None, max_seqlen_q: int = 0, out: torch.Tensor | None = None,
           lse: torch.Tensor | None = None, workspace: torch.Tensor | None = None) -> tuple[torch.Tensor, torch.Tensor]:
    """Attends the new query tokens of one layer to a paged KV cache.

    Args:
        q: bf16 or fp16 CUDA tensor [batch, q_seq_len, num_heads_q, 576], or with ``cu_seqlens_q``
            flat over tokens [num_tokens, num_heads_q, 576]; or either as a pair ``(q_nope, q_pe)``
            of [..., num_heads_q, 512] and [..., num_heads_q, 64], read where they are (each with
            its own strides, 16-byte aligned, last dimension contiguous).
        kv_cache: q's dtype, or ``torch.float8_e4m3fn`` with ``kv_scale`` (or ``uint8`` holding e4m3
            bytes, with ``kv_cache_dtype="fp8_e4m3"``); [num_pages, page_size, num_heads_kv, 576], or
            [num_pages, page_size, 576] for one KV head, ``page_size`` a power of two from 1 to 256
            tokens; the first 512 channels of every row are the value.
        seqlens_k: int32 [batch], KV tokens of every sequence, at most ``page_size`` x
            ``block_table``'s width.
        block_table: int32 [batch, max_pages_per_sequence]: entry i of a sequence is the page of its
            tokens [i x page_size, (i + 1) x page_size).
        schedule: what :func:`plan` returned for these lengths and this head layout.
        softmax_scale: the score scale, required: models derive it from their per-head query/key
            width before absorption, often with a rope-scaling correction. Finite and positive.
        kv_scale: for an FP8 cache, a float32 tensor of one element on the cache's device: real =
            stored x kv_scale (a tensor, so that a captured graph can be replayed with a new scale).
            Finite and positive.
        kv_cache_dtype: ``"fp8_e4m3"`` for a ``uint8`` cache of e4m3 bytes, else None.
        causal: for multi-token decoding (``q_seq_len`` > 1, e.g. speculative tokens): the new
            tokens are the last ``q_seq_len`` positions of each sequence (of its own count with
            flat tokens), and position s sees the keys up to ``seqlens_k - q_seq_len + s``.
            Ignored when ``q_seq_len`` (``max_seqlen_q``) is 1.
        cu_seqlens_q: flat tokens: int32 [batch + 1] on q's device, sequence b's new tokens being
            q's tokens [cu_seqlens_q[b], cu_seqlens_q[b + 1]) (0 to ``max_seqlen_q`` of them). The
            schedule must come from :func:`plan` with the same lengths as ``query_lens``.
        max_seqlen_q: with ``cu_seqlens_q``, the most new tokens of a sequence: ``plan``'s
            ``q_seq_len``.
        out, lse: the caller's result tensors, shaped and typed as the results (any strides; out's
            last dimension contiguous and its strides 16-byte multiples), written in place.
        workspace: a contiguous CUDA tensor of at least :func:`workspace_size` bytes for the
            split-KV partials. With ``out``, ``lse`` and ``workspace`` a call allocates nothing, and
            can be captured in a CUDA graph.

    Returns:
        ``(out, lse)``: ``out`` in q's dtype [batch, q_seq_len, num_heads_q, 512] ([num_tokens,
        num_heads_q, 512] for flat tokens); ``lse`` float32 [batch, num_heads_q, q_seq_len]
        ([num_tokens, num_heads_q] for flat tokens), the natural-log log-sum-exp of the scaled
        scores. A sequence of length 0 gives ``out`` 0 and ``lse`` +inf; tokens outside every
        sequence's range are not written. An empty query (no tokens or no query heads) gives
        empty results and launches nothing.
    """
    metadata, num_splits = schedule
    q, q_pe = query_parts(q)
    kv_cache = paged_cache(kv_cache, kv_cache_dtype)
    if out is None and lse is None and workspace is None:
        out, lse = functional_ops.attend(q, kv_cache, seqlens_k, block_table, metadata, num_splits, softmax_scale,
                                         causal, kv_scale, q_pe, cu_seqlens_q, max_seqlen_q)
    else:
        out, lse = given_results(q, cu_seqlens_q is not None, out, lse)
        functional_ops.attend_out(q, kv_cache, seqlens_k, block_table, metadata, num_splits, softmax_scale, causal, out,
                                  lse, workspace, kv_scale, q_pe, cu_seqlens_q, max_seqlen_q)
    if _checks["schedule_after_each_call"]:
        check_schedule(lse)
    return out, lse


def flat_indices(indices: torch.Tensor) -> torch.Tensor:
    """A sparse call's indices over flat tokens: [batch, q_seq_len, topk] viewed as [batch x
    q_seq_len, topk] (anything else as it is, for the checks to judge)."""
    if isinstance(indices, torch.Tensor) and indices.dim() == 3:
        return indices.flatten(0, 1)
    return indices


def sparse_tokens(q: Query, indices: torch.Tensor):
    """A sparse call's query and indices over flat tokens: ``(q, q_pe, indices, batch_shape)``, the
    batched form [batch, q_seq_len, ...] viewed as [batch x q_seq_len, ...] (a copy only where its
    strides do not allow a view) and ``batch_shape`` its leading sizes, else None."""
    q, q_pe = query_parts(q)
    if not isinstance(q, torch.Tensor) or q.dim() != 4:
        return q, q_pe, indices, None
    batch_shape = tuple(q.shape[:2])
    flat = [t.flatten(0, 1) if isinstance(t, torch.Tensor) and t.dim() >= 2 else t for t in (q, q_pe)]
    return flat[0], flat[1], flat_indices(indices), batch_shape


def flat_sparse_results(out, lse, batch_shape):
    """The caller's batched ``out`` [batch, q_seq_len, heads, 512] and ``lse`` [batch, q_seq_len,
    heads] as the flat views the operator writes (None where not given)."""
    if batch_shape is None:
        return out, lse
    try:
        return tuple(None if t is None else t.view(-1, *t.shape[2:]) for t in (out, lse))
    except RuntimeError:
        raise RuntimeError("attend_sparse: a batched out or lse must be viewable over the batch's tokens "
                           "(out [batch, q_seq_len, heads, 512], lse [batch, q_seq_len, heads])") from None


def batched_sparse_results(out, lse, batch_shape):
    """A sparse call's flat results, viewed with the batch's leading sizes where it has them."""
    if batch_shape is None:
        return out, lse
    return out.view(*batch_shape, *out.shape[1:]), lse.view(*batch_shape, *lse.shape[1:])


def plan_sparse(indices: torch.Tensor, num_heads_q: int, *, out: Schedule | None = None) -> Schedule:
    """Plans one sparse decoding step; call it once per step and pass the result to every layer's
    :func:`attend_sparse` whose indices have this shape.

    Args:
        indices: int32 CUDA tensor [num_tokens, topk] (or [batch, q_seq_len, topk]) of the step's
            cache slots. Only its shape and device are read: every query token costs its topk
            slots, so the plan needs no lengths and never waits for the device.
        num_heads_q: query heads of the layer (one KV head).
        out: the caller's schedule tensors to plan into, shaped as the result: allocates nothing.

    Returns:
        ``(tile_scheduler_metadata, num_splits)``: int32 [:func:`sparse_schedule_partitions`, 8]
        and [num_tokens + 1] on ``indices``' device.
    """
    indices = flat_indices(indices)
    if out is not None:
        functional_ops.plan_sparse_out(indices, num_heads_q, out[0], out[1])
        return out
    return functional_ops.plan_sparse(indices, num_heads_q)


def sparse_schedule_partitions(num_heads_q: int, device: torch.device | str | None = None,
                               multiprocessors: int | None = None) -> int:
    """Rows of the schedule :func:`plan_sparse` makes on ``device`` (or on a device of
    ``multiprocessors``)."""
    return schedule_partitions(num_heads_q, 1, 1, False, device, multiprocessors)


def sparse_workspace_size(num_tokens: int, num_heads_q: int, device: torch.device | str | None = None,
                          num_partitions: int | None = None) -> int:
    """Bytes of the ``workspace`` of an :func:`attend_sparse` call of up to ``num_tokens`` query
    tokens (batch x q_seq_len for the batched form)."""
    if num_partitions is None:
        num_partitions = sparse_schedule_partitions(num_heads_q, device)
    return _module.zarn_workspace_bytes(num_tokens, num_partitions, 1, num_heads_q)


def attend_sparse(q: Query, kv_cache: torch.Tensor, indices: torch.Tensor, schedule: Schedule, *,
                  softmax_scale: float, kv_scale: torch.Tensor | None = None, kv_cache_dtype: str | None = None,
                  out: torch.Tensor | None = None, lse: torch.Tensor | None = None,
                  workspace: torch.Tensor | None = None) -> tuple[torch.Tensor, torch.Tensor]:
    """Sparse decode: each query token attends only to the cache slots its row of ``indices`` names.

    Args:
        q: bf16 or fp16 CUDA tensor [num_tokens, num_heads_q, 576], or batched [batch, q_seq_len,
            num_heads_q, 576]; or either as a pair ``(q_nope, q_pe)`` of [..., 512] and [..., 64].
        kv_cache: a paged cache of one KV head, as :func:`attend` takes it ([num_pages, page_size,
            576] or [num_pages, page_size, 1, 576]; q's dtype, or FP8 with ``kv_scale``); or packed FP8
            rows, ``uint8`` [num_pages, page_size, 656] (or [..., 1, 656]) with
            ``kv_cache_dtype="fp8_ds_mla"`` and a bf16 query: bytes [0, 512) the latent channels in
            e4m3, [512, 528) four float32 scales (real = stored x the scale of its 128 channels),
            [528, 656) the 64 rope channels in bf16.
        indices: int32 [num_tokens, topk] ([batch, q_seq_len, topk]) on q's device: the cache slots
            each query token attends to, slot = page x page_size + row in the page (the global slot
            numbering: pages of any sequence), -1 for none. Every head of a token shares its slots;
            slots may repeat. A slot outside the cache is never read and counts as -1. No causal
            mask: the slots are the keys the token sees.
        schedule: what :func:`plan_sparse` returned for indices of this shape and these heads.
        softmax_scale, kv_scale, kv_cache_dtype: as for :func:`attend`.
        out, lse, workspace: the caller's results ([num_tokens, heads, 512], [num_tokens, heads], or
            with the batch's two leading sizes) and scratch (:func:`sparse_workspace_size` bytes).

    Returns:
        ``(out, lse)``, token-major in both forms: ``out`` [num_tokens, num_heads_q, 512]
        ([batch, q_seq_len, num_heads_q, 512]) and ``lse`` float32 [num_tokens, num_heads_q]
        ([batch, q_seq_len, num_heads_q]). A token whose slots are all -1 gives ``out`` 0 and
        ``lse`` +inf, as an empty sequence does.
    """
    metadata, num_splits = schedule
    q, q_pe, indices, batch_shape = sparse_tokens(q, indices)
    kv_cache = paged_cache(kv_cache, kv_cache_dtype, packed_rows=True)
    if out is None and lse is None and workspace is None:
        out, lse = functional_ops.attend_sparse(q, kv_cache, indices, metadata, num_splits, softmax_scale, kv_scale,
                                                q_pe)
    else:
        out, lse = given_results(q, True, *flat_sparse_results(out, lse, batch_shape))
        functional_ops.attend_sparse_out(q, kv_cache, indices, metadata, num_splits, softmax_scale, out, lse,
                                         workspace, kv_scale, q_pe)
    if _checks["schedule_after_each_call"]:
        check_schedule(lse)
    return batched_sparse_results(out, lse, batch_shape)


_checks = {"schedule_after_each_call": False}


def check_schedules_after_each_call(enabled: bool = True) -> None:
    """A debug mode: every :func:`attend` waits for its results and runs :func:`check_schedule` on
    them, so that a stale schedule raises at the call that used it."""
    _checks["schedule_after_each_call"] = bool(enabled)


def check_schedule(lse: torch.Tensor) -> None:
    """Raises ValueError if the ``attend`` call that returned ``lse`` ran on a stale schedule: one
    that :func:`plan` made for other lengths or another head layout. Such a call marks its rows
    NaN in ``lse`` (and ``out``), which no valid call gives. Reads ``lse``, so it waits for the call."""
    if bool(torch.isnan(lse).any()):
        raise ValueError("attend: the schedule was planned for other lengths or another head layout than this "
                         "call's (its rows are NaN): plan the step again with this step's seqlens_k and heads")


_check_decode, _check_plan = argument_checks.bind(_module, "zarn")


def _raise_first_failure(check, arguments, sizes=None):
    message = argument_checks.first_failure(check, arguments, sizes)
    if message is not None:
        raise RuntimeError(message)


def _device_properties(device: torch.device):
    """The properties of ``device`` if it is a CUDA device of this machine, else None."""
    if device.type == "cuda" and torch.cuda.is_available():
        return torch.cuda.get_device_properties(device)
    return None


# The fake kernels run the entries' own checks, so that tracing raises what the run would. The
# dispatcher hands them meta tensors when it is called with meta tensors: those stand for CUDA ones.
def _check_plan_as_the_entry(seqlens_k, q_seq_len, num_heads_q, num_heads_kv, query_lens, out=None):
    """The functional planner's checks on the fake kernel's tensors; the planned sizes and whether
    the device is known."""
    properties = _device_properties(seqlens_k.device)
    arguments = argument_checks.plan_arguments(
        seqlens_k, argument_checks.CUDA, properties.multi_processor_count if properties else None,
        q_seq_len=q_seq_len, num_heads_q=num_heads_q, num_heads_k=num_heads_kv, from_counts=True,
        meta_stands_for="cuda", query_lens=query_lens, out=out)
    sizes = argument_checks.PlanSizes()
    _raise_first_failure(_check_plan, arguments, sizes)
    return sizes, properties is not None


def _check_attend_as_the_entry(q, kv_cache, seqlens_k, block_table, tile_scheduler_metadata, num_splits,
                               softmax_scale, causal, **more):
    """The functional attention's checks on the fake kernel's tensors; `more`: the keywords of
    argument_checks.attend_arguments the call has."""
    properties = _device_properties(q.device) or (
        torch.cuda.get_device_properties(torch.cuda.current_device()) if torch.cuda.is_available() else None)
    arguments = argument_checks.attend_arguments(q, kv_cache, seqlens_k, block_table, tile_scheduler_metadata,
                                                 num_splits, softmax_scale, causal, argument_checks.CUDA,
                                                 (properties.major, properties.minor) if properties else None,
                                                 VALUE_SIZE, meta_stands_for="cuda",
                                                 multiprocessors=properties.multi_processor_count if properties else None,
                                                 **more)
    _raise_first_failure(_check_decode, arguments)


@torch.library.register_fake("zarn_mla::plan")
def _plan_fake(seqlens_k, q_seq_len, num_heads_q, num_heads_kv, query_lens=None):
    sizes, device_known = _check_plan_as_the_entry(seqlens_k, q_seq_len, num_heads_q, num_heads_kv, query_lens)
    # Traced without a device, the partition count is a size only the real call knows.
    partitions = sizes.num_partitions if device_known else torch.library.get_ctx().new_dynamic_size(min=1)
    metadata = seqlens_k.new_empty((partitions, METADATA_WORDS))
    num_splits = seqlens_k.new_empty((seqlens_k.shape[0] + 1,))
    return metadata, num_splits


@torch.library.register_fake("zarn_mla::plan_out")
def _plan_out_fake(seqlens_k, q_seq_len, num_heads_q, num_heads_kv, tile_scheduler_metadata, num_splits,
                   query_lens=None):
    _check_plan_as_the_entry(seqlens_k, q_seq_len, num_heads_q, num_heads_kv, query_lens,
                             (tile_scheduler_metadata, num_splits))


@torch.library.register_fake("zarn_mla::attend")
def _attend_fake(q, kv_cache, seqlens_k, block_table, tile_scheduler_metadata, num_splits, softmax_scale, causal,
                 kv_scale=None, q_pe=None, cu_seqlens_q=None, max_seqlen_q=0):
    _check_attend_as_the_entry(q, kv_cache, seqlens_k, block_table, tile_scheduler_metadata, num_splits, softmax_scale,
                               causal, kv_scale=kv_scale, q_pe=q_pe, cu_seqlens_q=cu_seqlens_q,
                               max_seqlen_q=max_seqlen_q)
    return result_shapes(q, cu_seqlens_q is not None)


@torch.library.register_fake("zarn_mla::attend_out")
def _attend_out_fake(q, kv_cache, seqlens_k, block_table, tile_scheduler_metadata, num_splits, softmax_scale, causal,
                     out, lse, workspace=None, kv_scale=None, q_pe=None, cu_seqlens_q=None, max_seqlen_q=0):
    _check_attend_as_the_entry(q, kv_cache, seqlens_k, block_table, tile_scheduler_metadata, num_splits, softmax_scale,
                               causal, kv_scale=kv_scale, q_pe=q_pe, cu_seqlens_q=cu_seqlens_q,
                               max_seqlen_q=max_seqlen_q, out=out, lse=lse, workspace=workspace)


def _check_sparse_plan_as_the_entry(indices, num_heads_q, out=None):
    properties = _device_properties(indices.device)
    arguments = argument_checks.plan_arguments(
        indices, argument_checks.CUDA, properties.multi_processor_count if properties else None, q_seq_len=1,
        num_heads_q=num_heads_q, num_heads_k=1, from_counts=True, meta_stands_for="cuda", out=out, sparse=True)
    sizes = argument_checks.PlanSizes()
    _raise_first_failure(_check_plan, arguments, sizes)
    return sizes, properties is not None


@torch.library.register_fake("zarn_mla::plan_sparse")
def _plan_sparse_fake(indices, num_heads_q):
    sizes, device_known = _check_sparse_plan_as_the_entry(indices, num_heads_q)
    partitions = sizes.num_partitions if device_known else torch.library.get_ctx().new_dynamic_size(min=1)
    return indices.new_empty((partitions, METADATA_WORDS)), indices.new_empty((indices.shape[0] + 1,))


@torch.library.register_fake("zarn_mla::plan_sparse_out")
def _plan_sparse_out_fake(indices, num_heads_q, tile_scheduler_metadata, num_splits):
    _check_sparse_plan_as_the_entry(indices, num_heads_q, (tile_scheduler_metadata, num_splits))


@torch.library.register_fake("zarn_mla::attend_sparse")
def _attend_sparse_fake(q, kv_cache, indices, tile_scheduler_metadata, num_splits, softmax_scale, kv_scale=None,
                        q_pe=None):
    _check_attend_as_the_entry(q, kv_cache, indices, indices, tile_scheduler_metadata, num_splits, softmax_scale,
                               False, kv_scale=kv_scale, q_pe=q_pe, sparse=True)
    return result_shapes(q, True)


@torch.library.register_fake("zarn_mla::attend_sparse_out")
def _attend_sparse_out_fake(q, kv_cache, indices, tile_scheduler_metadata, num_splits, softmax_scale, out, lse,
                            workspace=None, kv_scale=None, q_pe=None):
    _check_attend_as_the_entry(q, kv_cache, indices, indices, tile_scheduler_metadata, num_splits, softmax_scale,
                               False, kv_scale=kv_scale, q_pe=q_pe, out=out, lse=lse, workspace=workspace, sparse=True)


def given_results(q: torch.Tensor, flat_tokens: bool, out: torch.Tensor | None, lse: torch.Tensor | None):
    """The caller's ``out`` and ``lse``, each shaped as :func:`result_shapes` where not given."""
    if out is None or lse is None:
        shaped = result_shapes(q, flat_tokens)
        out, lse = (shaped[0] if out is None else out), (shaped[1] if lse is None else lse)
    return out, lse


def result_shapes(q: torch.Tensor, flat_tokens: bool) -> tuple[torch.Tensor, torch.Tensor]:
    """Empty ``out`` and ``lse`` of a call with query ``q`` (its first part for a pair), shaped as
    :func:`attend` returns them."""
    if flat_tokens:
        tokens, heads = q.shape[0], q.shape[1]
        return q.new_empty((tokens, heads, VALUE_SIZE)), q.new_empty((tokens, heads), dtype=torch.float32)
    batch, q_seq_len, heads = q.shape[0], q.shape[1], q.shape[2]
    return (q.new_empty((batch, q_seq_len, heads, VALUE_SIZE)),
            q.new_empty((batch, heads, q_seq_len), dtype=torch.float32))


__all__ = ["NAMESPACE", "ops", "functional_ops", "plan", "attend", "check_schedule", "check_schedules_after_each_call",
           "paged_cache", "KV_CACHE_DTYPES", "PACKED_KV_CACHE_DTYPE", "Schedule",
           "HEAD_SIZE", "VALUE_SIZE", "PAGE_SIZE", "query_parts", "result_shapes", "given_results", "Query",
           "workspace_size", "schedule_sections", "schedule_partitions", "plan_sparse", "attend_sparse",
           "sparse_schedule_partitions", "sparse_workspace_size", "sparse_tokens", "flat_indices", "flat_sparse_results",
           "batched_sparse_results"]
