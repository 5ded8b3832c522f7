"""The module's kernels on the CPU: the planner and the attention of one decoding step, run by
the module's own launchers on an emulator of the sm_90a PTX, from CPU tensors.

``plan`` and ``attend`` take and return CPU tensors of the shapes and dtypes the operators use.
The emulated device checks every access as a sanitizer would; :func:`last_report` gives the
counters and check reports of the launches of the last call. Nothing here measures time on a GPU.
"""

from __future__ import annotations

import ctypes
import math
import pathlib

import torch

HEAD_SIZE = 576
VALUE_SIZE = 512
PAGE_SIZE = 64
METADATA_WORDS = 8
LARGEST_SPLIT_COUNT = 160
MAX_BATCH = 4095

_lib = ctypes.CDLL(str(pathlib.Path(__file__).with_name("_native.so")))


class _AttendArgs(ctypes.Structure):
    _fields_ = [
        ("element", ctypes.c_int),
        ("batch_size", ctypes.c_int),
        ("seqlen_q", ctypes.c_int),
        ("group_size", ctypes.c_int),
        ("num_heads_k", ctypes.c_int),
        ("num_pages", ctypes.c_int),
        ("max_blocks_per_seq", ctypes.c_int),
        ("num_partitions", ctypes.c_int),
        ("is_causal", ctypes.c_int),
        ("softmax_scale", ctypes.c_double),
        ("q", ctypes.c_void_p),
        ("q_elements", ctypes.c_int64),
        ("q_strides", ctypes.c_int64 * 3),
        ("kv_cache", ctypes.c_void_p),
        ("seqlens_k", ctypes.c_void_p),
        ("block_table", ctypes.c_void_p),
        ("tile_scheduler_metadata", ctypes.c_void_p),
        ("num_splits", ctypes.c_void_p),
        ("out", ctypes.c_void_p),
        ("lse", ctypes.c_void_p),
    ]


_lib.zemu_configure.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int]
_lib.zemu_partitions.argtypes = [ctypes.c_int, ctypes.c_int64]
_lib.zemu_plan.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int64, ctypes.c_void_p, ctypes.c_void_p]
_lib.zemu_attend.argtypes = [ctypes.POINTER(_AttendArgs)]
_lib.zemu_report.restype = ctypes.c_char_p
_lib.zemu_launch_kernel.restype = ctypes.c_char_p
_lib.zemu_launch_seconds.restype = ctypes.c_double
_lib.zemu_launch_counter.restype = ctypes.c_uint64
_lib.zemu_launch_counter.argtypes = [ctypes.c_int, ctypes.c_char_p]
COUNTERS = ("instructions", "multiply_adds", "barrier_waits", "shared_requests", "shared_extra_wavefronts")

_settings = {"workers": 0, "checks": True}


def configure(workers: int = 0, checks: bool = True) -> None:
    """Host threads that run blocks (0: every core) and whether the sanitizer checks run."""
    _settings.update(workers=workers, checks=checks)


def last_report() -> str:
    """Counters and check reports of every launch of the last plan or attend call."""
    return _lib.zemu_report().decode()


def last_launches() -> list[dict]:
    """Kernel, seconds and counters of every launch of the last plan or attend call."""
    return [dict(kernel=_lib.zemu_launch_kernel(i).decode(), seconds=_lib.zemu_launch_seconds(i),
                 **{name: _lib.zemu_launch_counter(i, name.encode()) for name in COUNTERS})
            for i in range(_lib.zemu_launch_count())]


def last_error_count() -> int:
    return _lib.zemu_error_count()


class EmulatorError(RuntimeError):
    """A launch failed on the emulated device; the message holds its check reports."""


def _start(num_sm):
    _lib.zemu_configure(num_sm, _settings["workers"], int(_settings["checks"]))


def _finish(status, what):
    if status != 0 or last_error_count():
        raise EmulatorError(f"{what} failed on the emulated device (CUDA error {status}):\n{last_report()}")


def _require(condition, message):
    if not condition:
        raise ValueError(message)


def plan(seqlens_k: torch.Tensor, q_seq_len: int, num_heads_q: int, num_heads_kv: int,
         num_sm: int = 132) -> tuple[torch.Tensor, torch.Tensor]:
    """Plans one decoding step on an emulated device with ``num_sm`` multiprocessors.

    Returns ``(tile_scheduler_metadata, num_splits)``, int32 [num_partitions, 8] and [batch + 1].
    """
    _require(isinstance(seqlens_k, torch.Tensor) and seqlens_k.device.type == "cpu", "seqlens_k must be a CPU tensor")
    _require(seqlens_k.dtype == torch.int32 and seqlens_k.dim() == 1, "seqlens_k must be a 1-D int32 tensor")
    batch = seqlens_k.shape[0]
    _require(1 <= batch <= MAX_BATCH, f"a batch holds 1 to {MAX_BATCH} sequences, got {batch}")
    _require(num_heads_kv > 0 and num_heads_q > 0 and num_heads_q % num_heads_kv == 0,
             f"num_heads_kv must be positive and divide num_heads_q, got {num_heads_q} and {num_heads_kv}")
    _require(q_seq_len > 0, f"q_seq_len must be positive, got {q_seq_len}")
    _require(bool((seqlens_k >= 0).all()), "sequence lengths must not be negative")
    rows = q_seq_len * (num_heads_q // num_heads_kv)
    _start(num_sm)
    partitions = _lib.zemu_partitions(num_heads_kv, rows)
    _require(partitions > 0, f"{num_heads_kv} KV heads x {math.ceil(rows / 64)} query tiles need more than {num_sm} "
                             "multiprocessors")
    seqlens = seqlens_k.contiguous()
    metadata = torch.empty(partitions, METADATA_WORDS, dtype=torch.int32)
    num_splits = torch.empty(batch + 1, dtype=torch.int32)
    status = _lib.zemu_plan(seqlens.data_ptr(), batch, num_heads_kv, rows, metadata.data_ptr(), num_splits.data_ptr())
    _finish(status, "plan")
    return metadata, num_splits


def attend(q: torch.Tensor, kv_cache: torch.Tensor, seqlens_k: torch.Tensor, block_table: torch.Tensor,
           schedule: tuple[torch.Tensor, torch.Tensor], softmax_scale: float,
           causal: bool = False) -> tuple[torch.Tensor, torch.Tensor]:
    """One layer's attention on the emulated device; the arguments are those of ``zarn_mla.attend``
    as CPU tensors. Returns ``(out, lse)``: [batch, q_seq_len, heads_q, 512] in q's dtype and
    float32 [batch, heads_q, q_seq_len]."""
    tensors = dict(q=q, kv_cache=kv_cache, seqlens_k=seqlens_k, block_table=block_table)
    for name, t in tensors.items():
        _require(isinstance(t, torch.Tensor) and t.device.type == "cpu", f"{name} must be a CPU tensor")
    _require(q.dtype in (torch.bfloat16, torch.float16), f"q must be bf16 or fp16, got {q.dtype}")
    _require(kv_cache.dtype == q.dtype, "q and kv_cache must have the same dtype")
    _require(q.dim() == 4 and q.shape[3] == HEAD_SIZE, f"q must be [batch, q_seq_len, heads_q, {HEAD_SIZE}], got {tuple(q.shape)}")
    _require(kv_cache.dim() == 4 and kv_cache.shape[3] == HEAD_SIZE,
             f"kv_cache must be [pages, {PAGE_SIZE}, heads_kv, {HEAD_SIZE}], got {tuple(kv_cache.shape)}")
    _require(kv_cache.shape[1] == PAGE_SIZE, f"pages must hold {PAGE_SIZE} tokens, got {kv_cache.shape[1]}")
    batch, q_seq_len, heads_q, _ = q.shape
    pages, _, heads_kv, _ = kv_cache.shape
    _require(heads_kv > 0 and heads_q % heads_kv == 0, "heads_kv must divide heads_q")
    _require(batch > 0, "the batch must not be empty")
    _require(seqlens_k.dtype == torch.int32 and tuple(seqlens_k.shape) == (batch,), "seqlens_k must be int32 [batch]")
    _require(block_table.dtype == torch.int32 and block_table.dim() == 2 and block_table.shape[0] == batch,
             "block_table must be int32 [batch, max_pages]")
    _require(math.isfinite(softmax_scale) and softmax_scale > 0, f"softmax_scale must be finite and positive, got {softmax_scale}")
    metadata, num_splits = schedule
    _require(metadata.dtype == torch.int32 and metadata.dim() == 2 and metadata.shape[1] == METADATA_WORDS
             and 1 <= metadata.shape[0] <= LARGEST_SPLIT_COUNT,
             f"tile_scheduler_metadata must be int32 [1..{LARGEST_SPLIT_COUNT}, {METADATA_WORDS}]")
    _require(num_splits.dtype == torch.int32 and tuple(num_splits.shape) == (batch + 1,), "num_splits must be int32 [batch + 1]")
    width = block_table.shape[1]
    _require(bool((seqlens_k >= 0).all()) and bool((seqlens_k <= PAGE_SIZE * width).all()),
             f"every length must be between 0 and 64 x the block table's width ({PAGE_SIZE * width})")
    for i, n in enumerate(seqlens_k.tolist()):
        used = block_table[i, : (n + PAGE_SIZE - 1) // PAGE_SIZE]
        _require(bool(((used >= 0) & (used < pages)).all()), f"sequence {i} reaches a page outside the cache")

    group = heads_q // heads_kv
    rows = q_seq_len * group
    out = torch.empty(batch, rows, heads_kv, VALUE_SIZE, dtype=q.dtype)
    lse = torch.empty(batch, heads_kv, rows, dtype=torch.float32)
    if rows > 0:
        folded = q.view(batch, q_seq_len, heads_kv, group, HEAD_SIZE).transpose(2, 3).reshape(batch, rows, heads_kv, HEAD_SIZE)
        if folded.stride(3) != 1 or any(s % 8 for s in folded.stride()[:3]):
            folded = folded.contiguous()
        kv = kv_cache.contiguous()
        tables = [t.contiguous() for t in (seqlens_k, block_table, metadata, num_splits)]
        args = _AttendArgs(
            element=0 if q.dtype == torch.bfloat16 else 1, batch_size=batch, seqlen_q=rows, group_size=group,
            num_heads_k=heads_kv, num_pages=pages, max_blocks_per_seq=width, num_partitions=metadata.shape[0],
            is_causal=int(causal and q_seq_len > 1), softmax_scale=float(softmax_scale), q=folded.data_ptr(),
            q_elements=sum((n - 1) * s for n, s in zip(folded.shape, folded.stride())) + 1,
            q_strides=(ctypes.c_int64 * 3)(*folded.stride()[:3]), kv_cache=kv.data_ptr(),
            seqlens_k=tables[0].data_ptr(), block_table=tables[1].data_ptr(),
            tile_scheduler_metadata=tables[2].data_ptr(), num_splits=tables[3].data_ptr(), out=out.data_ptr(),
            lse=lse.data_ptr())
        _start(132)
        _finish(_lib.zemu_attend(ctypes.byref(args)), "attend")
    out = out.view(batch, q_seq_len, group, heads_kv, VALUE_SIZE).transpose(2, 3).reshape(batch, q_seq_len, heads_q, VALUE_SIZE)
    lse = lse.view(batch, heads_kv, q_seq_len, group).transpose(2, 3).reshape(batch, heads_q, q_seq_len)
    return out, lse


__all__ = ["plan", "attend", "configure", "last_report", "last_launches", "last_error_count", "EmulatorError"]
