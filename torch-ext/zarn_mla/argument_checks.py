"""The operator entries' argument checks, called from Python on descriptions of the arguments:
an internal module of the package, for its fronts (the fake kernels here, ``zarn_emulator``).

The records mirror ``zarn_mla/argument_checks.h``; the checks themselves are compiled C++, exported
by the extension module as ``zarn_check_decode_arguments`` and ``zarn_check_plan_arguments`` (and by
the emulator under its own prefix), so every front raises the entry's message in the entry's order.
"""

from __future__ import annotations

import ctypes

import torch

MAX_RANK = 8
DTYPES = {torch.bfloat16: 1, torch.float16: 2, torch.float32: 3, torch.int32: 4, torch.int64: 5, torch.float8_e4m3fn: 6,
          torch.uint8: 7}
DEVICES = {"cpu": 1, "cuda": 2}
CPU, CUDA = DEVICES["cpu"], DEVICES["cuda"]


class TensorDescription(ctypes.Structure):
    _fields_ = [
        ("dtype", ctypes.c_int32),
        ("device", ctypes.c_int32),
        ("device_index", ctypes.c_int32),
        ("rank", ctypes.c_int32),
        ("contiguous", ctypes.c_int32),
        ("element_size", ctypes.c_int32),
        ("sizes", ctypes.c_int64 * MAX_RANK),
        ("strides", ctypes.c_int64 * MAX_RANK),
        ("last_stride", ctypes.c_int64),
        ("storage", ctypes.c_uint64),
        ("byte_offset", ctypes.c_int64),
        ("elements", ctypes.c_int64),
    ]


class DecodeArguments(ctypes.Structure):
    _fields_ = [(name, TensorDescription) for name in
                ("q", "kcache", "vcache", "seqlens_k", "block_table", "tile_scheduler_metadata", "num_splits")] + [
        ("head_size_v", ctypes.c_int64),
        ("softmax_scale", ctypes.c_double),
        ("is_causal", ctypes.c_int32),
        ("served_device", ctypes.c_int32),
        ("capability_major", ctypes.c_int32),
        ("capability_minor", ctypes.c_int32),
        ("any_page_size", ctypes.c_int32),
        ("has_kv_scale", ctypes.c_int32),
        ("kv_scale", TensorDescription),
        ("kv_scale_known", ctypes.c_int32),
        ("kv_scale_value", ctypes.c_double),
        ("has_q_pe", ctypes.c_int32),
        ("q_pe", TensorDescription),
        ("has_cu_seqlens_q", ctypes.c_int32),
        ("cu_seqlens_q", TensorDescription),
        ("max_seqlen_q", ctypes.c_int64),
        ("has_out", ctypes.c_int32),
        ("out", TensorDescription),
        ("has_lse", ctypes.c_int32),
        ("lse", TensorDescription),
        ("has_workspace", ctypes.c_int32),
        ("workspace", TensorDescription),
        ("multiprocessors", ctypes.c_int64),
        ("sparse", ctypes.c_int32),
    ]


class PlanArguments(ctypes.Structure):
    _fields_ = [
        ("seqlens_k", TensorDescription),
        ("from_counts", ctypes.c_int32),
        ("q_seq_len", ctypes.c_int64),
        ("num_heads_q", ctypes.c_int64),
        ("num_heads_per_head_k", ctypes.c_int64),
        ("num_heads_k", ctypes.c_int64),
        ("served_device", ctypes.c_int32),
        ("multiprocessors", ctypes.c_int64),
        ("has_query_lens", ctypes.c_int32),
        ("query_lens", TensorDescription),
        ("has_out", ctypes.c_int32),
        ("tile_scheduler_metadata", TensorDescription),
        ("num_splits", TensorDescription),
        ("sparse", ctypes.c_int32),
    ]


class PlanSizes(ctypes.Structure):
    _fields_ = [("batch_size", ctypes.c_int32), ("seqlen_q", ctypes.c_int64), ("num_partitions", ctypes.c_int32),
                ("light_partitions", ctypes.c_int32), ("topk", ctypes.c_int32)]


def _concrete(n) -> int:
    """A size as an int; a symbolic one by its example value, so that checking adds no guard. A size
    without one (the partition count traced without a device) counts as 1, the least it can be."""
    if isinstance(n, torch.SymInt):
        from torch.fx.experimental.symbolic_shapes import optimization_hint

        return optimization_hint(n, fallback=1)
    return int(n)


def _int64(n) -> int:
    """A count as an int64; counts beyond its range saturate instead of wrapping, so the range
    checks still see them."""
    return max(-(1 << 63), min(_concrete(n), (1 << 63) - 1))


def _contiguous(sizes, strides) -> bool:
    expected = 1
    for size, stride in reversed(list(zip(sizes, strides))):
        if size == 0:
            return True
        if size != 1 and stride != expected:
            return False
        expected *= size
    return True


def describe(t: torch.Tensor, meta_stands_for: str | None = None) -> TensorDescription:
    """What the checks read of ``t``. Meta tensors (what the dispatcher hands a fake kernel) can be
    described as tensors of the device they stand for."""
    d = TensorDescription()
    kind = meta_stands_for if t.device.type == "meta" and meta_stands_for else t.device.type
    d.dtype = DTYPES.get(t.dtype, 0)
    d.device = DEVICES.get(kind, 0)
    d.device_index = -1 if t.device.index is None else t.device.index
    d.rank = t.dim()
    sizes = [_concrete(n) for n in t.shape]
    strides = [_concrete(n) for n in t.stride()]
    d.contiguous = _contiguous(sizes, strides)
    d.element_size = t.element_size()
    for i, (n, s) in enumerate(zip(sizes[:MAX_RANK], strides[:MAX_RANK])):
        d.sizes[i], d.strides[i] = n, s
    d.last_stride = strides[-1] if strides else 0
    d.byte_offset = _concrete(t.storage_offset()) * t.element_size()
    d.elements = _int64(t.numel())
    storage = t.untyped_storage()
    if t.device.type in ("cpu", "cuda") and not isinstance(t, torch._subclasses.FakeTensor):
        d.storage = storage.data_ptr()
    else:
        # No data: the storage's identity, on the allocator's 256-byte alignment.
        d.storage = (storage._cdata << 8) & ((1 << 64) - 1)
    return d


def decode_arguments(q, kcache, vcache, head_size_v, seqlens_k, block_table, softmax_scale, is_causal,
                     tile_scheduler_metadata, num_splits, served_device, capability=None,
                     meta_stands_for=None, any_page_size=False, kv_scale=None, q_pe=None, cu_seqlens_q=None,
                     max_seqlen_q=0, out=None, lse=None, workspace=None, multiprocessors=None,
                     sparse=False) -> DecodeArguments:
    """The description of an entry's call; ``kv_scale`` (the functional form's) is read for its value
    only by a front that serves the CPU, where that needs no device synchronisation. ``q_pe``,
    ``cu_seqlens_q`` and ``max_seqlen_q``: the functional form's query pair and flat tokens."""
    tensors = dict(q=q, kcache=kcache, vcache=vcache, seqlens_k=seqlens_k, block_table=block_table,
                   tile_scheduler_metadata=tile_scheduler_metadata, num_splits=num_splits)
    a = DecodeArguments(**{name: describe(t, meta_stands_for) for name, t in tensors.items()})
    a.head_size_v = _int64(head_size_v)
    a.softmax_scale = float(softmax_scale)
    a.is_causal = bool(is_causal)
    a.served_device = served_device
    a.capability_major, a.capability_minor = capability if capability else (-1, -1)
    a.any_page_size = bool(any_page_size)
    if kv_scale is not None:
        a.has_kv_scale = True
        a.kv_scale = describe(kv_scale, meta_stands_for)
        if (served_device == CPU and kv_scale.device.type == "cpu" and kv_scale.dtype == torch.float32
                and kv_scale.numel() == 1):
            a.kv_scale_known, a.kv_scale_value = True, float(kv_scale)
    if q_pe is not None:
        a.has_q_pe, a.q_pe = True, describe(q_pe, meta_stands_for)
    if cu_seqlens_q is not None:
        a.has_cu_seqlens_q, a.cu_seqlens_q = True, describe(cu_seqlens_q, meta_stands_for)
    a.max_seqlen_q = _int64(max_seqlen_q)
    a.multiprocessors = -1 if multiprocessors is None else multiprocessors
    a.sparse = bool(sparse)
    for name, t in (("out", out), ("lse", lse), ("workspace", workspace)):
        if t is not None:
            setattr(a, f"has_{name}", True)
            setattr(a, name, describe(t, meta_stands_for))
    return a


def attend_arguments(q, kv_cache, seqlens_k, block_table, tile_scheduler_metadata, num_splits, softmax_scale,
                     causal, served_device, capability, value_size, meta_stands_for=None, kv_scale=None, q_pe=None,
                     cu_seqlens_q=None, max_seqlen_q=0, out=None, lse=None, workspace=None, multiprocessors=None,
                     sparse=False):
    """The description of an ``attend`` call as the entry sees it: the value view is the first
    ``value_size`` channels of every cache row (a cache too narrow for them is passed whole). A
    sparse call passes its indices as both ``seqlens_k`` and ``block_table``."""
    values = kv_cache[..., :value_size] if kv_cache.dim() > 0 else kv_cache
    return decode_arguments(q, kv_cache, values, value_size, seqlens_k, block_table, softmax_scale, causal,
                            tile_scheduler_metadata, num_splits, served_device, capability, meta_stands_for,
                            any_page_size=True, kv_scale=kv_scale, q_pe=q_pe, cu_seqlens_q=cu_seqlens_q,
                            max_seqlen_q=max_seqlen_q, out=out, lse=lse, workspace=workspace,
                            multiprocessors=multiprocessors, sparse=sparse)


def plan_arguments(seqlens_k, served_device, multiprocessors=None, *, q_seq_len=0, num_heads_q=0,
                   num_heads_per_head_k=0, num_heads_k, from_counts, meta_stands_for=None,
                   query_lens=None, out=None, sparse=False) -> PlanArguments:
    a = PlanArguments(seqlens_k=describe(seqlens_k, meta_stands_for), from_counts=from_counts,
                      q_seq_len=_int64(q_seq_len), num_heads_q=_int64(num_heads_q),
                      num_heads_per_head_k=_int64(num_heads_per_head_k), num_heads_k=_int64(num_heads_k),
                      served_device=served_device, multiprocessors=-1 if multiprocessors is None else multiprocessors)
    if query_lens is not None:
        a.has_query_lens, a.query_lens = True, describe(query_lens, meta_stands_for)
    if out is not None:
        a.has_out = True
        a.tile_scheduler_metadata, a.num_splits = (describe(t, meta_stands_for) for t in out)
    a.sparse = bool(sparse)
    return a


def check_call_types(op, *args, **kwargs) -> None:
    """Raises the dispatcher's own error for arguments that ``op``'s schema does not take (a float
    where it wants a tensor, a string for a float, ...), as calling ``op`` would, without running it:
    a front that does not call the operator refuses what the operator refuses."""
    torch._C._check_schema_allow_fake_script_object(op._schema, *args, **kwargs)


def first_failure(check, arguments, sizes=None) -> str | None:
    """The message of the first failed check, or None when all pass (and ``sizes`` is filled)."""
    message = ctypes.create_string_buffer(1024)
    if check(ctypes.byref(arguments), None if sizes is None else ctypes.byref(sizes), message, len(message)) == 0:
        return None
    return message.value.decode()


def bind(library: ctypes.CDLL, prefix: str):
    """The decode and plan checks a shared library exports under ``prefix``."""
    checks = []
    for kind in ("decode", "plan"):
        f = getattr(library, f"{prefix}_check_{kind}_arguments")
        f.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        f.restype = ctypes.c_int
        checks.append(f)
    return checks
