"""The module's kernels on the CPU: the planner and the attention of one decoding step, run by
the module's own launchers on an emulator of the sm_90a PTX, from CPU tensors.

``plan`` and ``attend`` take and return CPU tensors of the shapes and dtypes the operators use.
The emulated device checks every access as a sanitizer would; :func:`last_report` gives the
counters and check reports of the launches of the last call. Nothing here measures time on a GPU.
"""

from __future__ import annotations

import contextlib
import ctypes
import pathlib
import threading

import torch

from zarn_mla import (METADATA_WORDS, VALUE_SIZE, argument_checks, batched_sparse_results, flat_indices,
                      flat_sparse_results, given_results, paged_cache, query_parts, result_shapes, sparse_tokens)

_lib = ctypes.CDLL(str(pathlib.Path(__file__).with_name("_native.so")))
_check_decode, _check_plan = argument_checks.bind(_lib, "zemu")
# The emulated device is one per process: one call at a time configures it, runs and reports.
_device_lock = threading.RLock()
LARGEST_DEVICE = 1024  # multiprocessors an emulated device may have
PACKED_ROWS = 2  # zemu_cache_format's ZEMU_CACHE_PACKED_ROWS (front.h)


class _AttendArgs(ctypes.Structure):
    _fields_ = [
        ("element", ctypes.c_int),
        ("batch_size", ctypes.c_int),
        ("seqlen_q", ctypes.c_int),
        ("group_size", ctypes.c_int),
        ("num_heads_k", ctypes.c_int),
        ("num_pages", ctypes.c_int),
        ("page_size", ctypes.c_int),
        ("max_blocks_per_seq", ctypes.c_int),
        ("num_partitions", ctypes.c_int),
        ("is_causal", ctypes.c_int),
        ("softmax_scale", ctypes.c_double),
        ("fp8_cache", ctypes.c_int),
        ("kv_scale", ctypes.c_float),
        ("q", ctypes.c_void_p),
        ("q_elements", ctypes.c_int64),
        ("q_strides", ctypes.c_int64 * 3),
        ("q_pe", ctypes.c_void_p),
        ("q_pe_elements", ctypes.c_int64),
        ("q_pe_strides", ctypes.c_int64 * 3),
        ("cu_seqlens_q", ctypes.c_void_p),
        ("num_tokens", ctypes.c_int),
        ("kv_cache", ctypes.c_void_p),
        ("seqlens_k", ctypes.c_void_p),
        ("block_table", ctypes.c_void_p),
        ("tile_scheduler_metadata", ctypes.c_void_p),
        ("num_splits", ctypes.c_void_p),
        ("out", ctypes.c_void_p),
        ("lse", ctypes.c_void_p),
        ("sparse", ctypes.c_int),
    ]


_lib.zemu_configure.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int]
_lib.zemu_plan.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                           ctypes.c_void_p, ctypes.c_void_p]
_lib.zemu_plan_sparse.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
_lib.zemu_attend.argtypes = [ctypes.POINTER(_AttendArgs)]
_lib.zemu_report.restype = ctypes.c_char_p
_lib.zemu_launch_kernel.restype = ctypes.c_char_p
_lib.zemu_launch_seconds.restype = ctypes.c_double
_lib.zemu_launch_grid.restype = ctypes.c_uint
_lib.zemu_launch_grid.argtypes = [ctypes.c_int, ctypes.c_int]
_lib.zemu_launch_counter.restype = ctypes.c_uint64
_lib.zemu_launch_counter.argtypes = [ctypes.c_int, ctypes.c_char_p]
_lib.zemu_chip_constant.restype = ctypes.c_double
_lib.zemu_chip_constant.argtypes = [ctypes.c_char_p]
COUNTERS = ("instructions", "multiply_adds", "barrier_waits", "shared_requests", "shared_extra_wavefronts")

_settings = {"workers": 0, "checks": True}


def chip_constant(name: str) -> float:
    """A figure of the modelled chip, as the cycle model sets it: "clock_ghz",
    "hbm_bytes_per_second", "l2_bytes_per_clock", "multiprocessors", "random_data_tensor_efficiency",
    "l2_chip_bytes_per_clock_low", "l2_chip_bytes_per_clock_high"."""
    value = _lib.zemu_chip_constant(name.encode())
    if value != value:
        raise ValueError(f"the modelled chip has no figure {name!r}")
    return value


# Multiprocessors of the emulated device unless a call says otherwise: the modelled chip's.
DEFAULT_MULTIPROCESSORS = int(chip_constant("multiprocessors"))


def configure(workers: int = 0, checks: bool = True) -> None:
    """Host threads that run blocks (0: every core; never more than the cores this process may use
    or the blocks of a launch) and whether the sanitizer checks run. A launch whose blocks the host
    cannot hold in memory raises MemoryError."""
    _settings.update(workers=workers, checks=checks)


def last_report() -> str:
    """Counters and check reports of every launch of the last plan or attend call."""
    with _device_lock:
        return _lib.zemu_report().decode()


def last_launches() -> list[dict]:
    """Kernel, grid (x, y, z), seconds and counters of every launch of the last plan or attend call."""
    with _device_lock:
        return [dict(kernel=_lib.zemu_launch_kernel(i).decode(),
                     grid=tuple(_lib.zemu_launch_grid(i, axis) for axis in range(3)),
                     seconds=_lib.zemu_launch_seconds(i),
                     **{name: _lib.zemu_launch_counter(i, name.encode()) for name in COUNTERS})
                for i in range(_lib.zemu_launch_count())]


def last_bytes_read(allocation: str) -> list[tuple[int, int]]:
    """Global bytes each launch of the last call read from ``allocation`` ("kv_cache", "q", ...):
    (as requested, distinct)."""
    with _device_lock:
        return [(_lib.zemu_launch_counter(i, f"read {allocation}".encode()),
                 _lib.zemu_launch_counter(i, f"unique read {allocation}".encode()))
                for i in range(_lib.zemu_launch_count())]


def last_error_count() -> int:
    with _device_lock:
        return _lib.zemu_error_count()


class EmulatorError(RuntimeError):
    """A launch failed on the emulated device; the message holds its check reports."""


def _start(num_sm):
    _lib.zemu_configure(num_sm, _settings["workers"], int(_settings["checks"]))


class _BlockTiming(ctypes.Structure):
    _fields_ = [(name, ctypes.c_double) for name in ("cycles", "issue", "tensor", "shared", "hbm", "mufu")]


_lib.zemu_trace_block.argtypes = [ctypes.c_longlong]
_lib.zemu_model_block.argtypes = [ctypes.c_int, ctypes.c_double, ctypes.c_double, ctypes.c_char_p,
                                  ctypes.POINTER(_BlockTiming)]
_lib.zemu_set_model_constant.argtypes = [ctypes.c_char_p, ctypes.c_double]


@contextlib.contextmanager
def model_constants(**constants):
    """Replays inside the block run with these SM constants of the cycle model (sm_model.h) set,
    for sensitivity runs: ``conversion_interval``, the clocks a scheduler takes per warp conversion
    (an uncalibrated rate; the model's default 1 charges a conversion as any ALU instruction).
    Every constant is back at its default on exit, and after a name or value it refuses."""
    with _device_lock:
        try:
            for name, value in constants.items():
                status = _lib.zemu_set_model_constant(name.encode(), float(value))
                _require(status != 1, f"the cycle model has no settable constant {name!r}")
                _require(status != 2, f"{name} = {value!r} is not a value the cycle model takes")
        except ValueError:
            _lib.zemu_reset_model_constants()
            raise
    try:
        yield
    finally:
        with _device_lock:
            _lib.zemu_reset_model_constants()


def _modelled(run, launch, block, hbm_bytes_per_clock, trace_path, tensor_data_efficiency=None):
    """Runs ``run`` with the block traced and replays it at each HBM share asked for (one, or a
    list: then a list of results, the timeline written for the first), with the tensor pipe's data
    efficiency when given (else the model's 1)."""
    many = isinstance(hbm_bytes_per_clock, (list, tuple))
    shares = hbm_bytes_per_clock if many else [hbm_bytes_per_clock]
    results = []
    with _device_lock:
        _lib.zemu_trace_block(block)
        try:
            run()
            for i, share in enumerate(shares):
                timing = _BlockTiming()
                path = None if trace_path is None or i else str(trace_path).encode()
                if _lib.zemu_model_block(launch, share or 0.0, tensor_data_efficiency or 0.0, path,
                                         ctypes.byref(timing)) != 0:
                    raise ValueError(f"block {block} of launch {launch} did not run")
                results.append({name: getattr(timing, name) for name, _ in _BlockTiming._fields_})
        finally:
            _lib.zemu_trace_block(-1)
    return results if many else results[0]


def model_attention_block(q, kv_cache, seqlens_k, block_table, schedule, softmax_scale, causal=False, block=0,
                          hbm_bytes_per_clock=None, trace_path=None, launch=0, kv_scale=None,
                          num_sm=DEFAULT_MULTIPROCESSORS, cu_seqlens_q=None, max_seqlen_q=0,
                          tensor_data_efficiency=None) -> dict:
    """Runs :func:`attend` with block ``block`` (x fastest) of its launch ``launch`` traced (0 the
    attention kernel, 1 the combine kernel), and replays that block on the cycle model of one SM:
    ``cycles`` and the busy clocks of ``issue``, ``tensor``, ``shared``, ``hbm`` and ``mufu``.
    ``hbm_bytes_per_clock`` overrides the SM's share of HBM (a list: one replay of the same run at
    each, a list of results); ``trace_path`` receives the block's timeline as a Chrome trace;
    ``tensor_data_efficiency`` scales the tensor pipe's rate (chip_constant("random_data_tensor_efficiency")
    for random data). A prediction, not a measurement."""
    return _modelled(lambda: attend(q, kv_cache, seqlens_k, block_table, schedule, softmax_scale=softmax_scale,
                                    causal=causal, kv_scale=kv_scale, num_sm=num_sm, cu_seqlens_q=cu_seqlens_q,
                                    max_seqlen_q=max_seqlen_q), launch, block, hbm_bytes_per_clock, trace_path,
                     tensor_data_efficiency)


def model_plan_block(seqlens_k, q_seq_len, num_heads_q, num_heads_kv, num_sm=DEFAULT_MULTIPROCESSORS,
                     query_lens=None) -> dict:
    """The planner kernel's one block on the cycle model of one SM, as :func:`model_attention_block`."""
    return _modelled(lambda: plan(seqlens_k, q_seq_len, num_heads_q, num_heads_kv, num_sm, query_lens=query_lens),
                     0, 0, None, None)


def model_sparse_attention_block(q, kv_cache, indices, schedule, softmax_scale, block=0, hbm_bytes_per_clock=None,
                                 trace_path=None, launch=0, kv_scale=None, kv_cache_dtype=None,
                                 num_sm=DEFAULT_MULTIPROCESSORS, tensor_data_efficiency=None) -> dict:
    """:func:`model_attention_block` for a call of :func:`attend_sparse`. A prediction, not a measurement."""
    return _modelled(lambda: attend_sparse(q, kv_cache, indices, schedule, softmax_scale=softmax_scale,
                                           kv_scale=kv_scale, kv_cache_dtype=kv_cache_dtype, num_sm=num_sm),
                     launch, block, hbm_bytes_per_clock, trace_path, tensor_data_efficiency)


def model_sparse_plan_block(indices, num_heads_q, num_sm=DEFAULT_MULTIPROCESSORS) -> dict:
    """The sparse planner's one block on the cycle model of one SM."""
    return _modelled(lambda: plan_sparse(indices, num_heads_q, num_sm), 0, 0, None, None)


_CUDA_ERROR_MEMORY_ALLOCATION = 2


def _finish(status, what):
    if status == _CUDA_ERROR_MEMORY_ALLOCATION:
        raise MemoryError(f"{what} ran out of host memory on the emulated device:\n{last_report()}")
    if status != 0 or last_error_count():
        raise EmulatorError(f"{what} failed on the emulated device (CUDA error {status}):\n{last_report()}")


def _require(condition, message):
    if not condition:
        raise ValueError(message)


def _refused_as_value_error(check, *args):
    """check(*args), zarn_mla's refusals (RuntimeError) raised as this front's (ValueError), with
    their messages."""
    try:
        return check(*args)
    except RuntimeError as error:
        raise ValueError(str(error)) from None


def _require_checks_pass(check, arguments, sizes=None):
    message = argument_checks.first_failure(check, arguments, sizes)
    _require(message is None, message)


def _require_device(num_sm):
    _require(isinstance(num_sm, int) and 1 <= num_sm <= LARGEST_DEVICE,
             f"an emulated device has 1 to {LARGEST_DEVICE} multiprocessors, got {num_sm}")


def plan(seqlens_k: torch.Tensor, q_seq_len: int, num_heads_q: int, num_heads_kv: int,
         num_sm: int = DEFAULT_MULTIPROCESSORS, *, query_lens: torch.Tensor | None = None,
         out: tuple[torch.Tensor, torch.Tensor] | None = None) -> tuple[torch.Tensor, torch.Tensor]:
    """Plans one decoding step on an emulated device with ``num_sm`` multiprocessors.

    Returns ``(tile_scheduler_metadata, num_splits)``, int32 [num_partitions, 8] and [batch + 1]
    (``out``, written, where given). The arguments are checked as the operator checks them, with
    CPU tensors in place of CUDA ones.
    """
    if out is None:
        _refused_as_value_error(argument_checks.check_call_types, torch.ops.zarn_mla.plan.default, seqlens_k,
                                q_seq_len, num_heads_q, num_heads_kv, query_lens)
    else:
        _refused_as_value_error(argument_checks.check_call_types, torch.ops.zarn_mla.plan_out.default, seqlens_k,
                                q_seq_len, num_heads_q, num_heads_kv, *out, query_lens)
    _require_device(num_sm)
    sizes = argument_checks.PlanSizes()
    _require_checks_pass(_check_plan, argument_checks.plan_arguments(
        seqlens_k, argument_checks.CPU, num_sm, q_seq_len=q_seq_len, num_heads_q=num_heads_q,
        num_heads_k=num_heads_kv, from_counts=True, query_lens=query_lens, out=out), sizes)
    _require(bool((seqlens_k >= 0).all()), "sequence lengths must not be negative")
    return _planned(sizes, num_sm, out, "plan", lambda metadata, num_splits: _lib.zemu_plan(
        seqlens_k.data_ptr(), None if query_lens is None else query_lens.data_ptr(), sizes.batch_size, num_heads_kv,
        num_heads_q // num_heads_kv, q_seq_len, metadata, num_splits))


def _planned(sizes, num_sm, out, what, run):
    """The schedule a planner of the emulated device writes: ``run(metadata, num_splits)`` with the
    addresses of tensors of the planned sizes, then the caller's ``out`` filled from them where given."""
    metadata = torch.empty(sizes.num_partitions, METADATA_WORDS, dtype=torch.int32)
    num_splits = torch.empty(sizes.batch_size + 1, dtype=torch.int32)
    with _device_lock:
        _start(num_sm)
        _finish(run(metadata.data_ptr(), num_splits.data_ptr()), what)
    if out is not None:
        out[0].copy_(metadata)
        out[1].copy_(num_splits)
        return out
    return metadata, num_splits


def _extent(t: torch.Tensor) -> int:
    """Elements from t's first element to the end of its last."""
    return sum((n - 1) * s for n, s in zip(t.shape, t.stride())) + 1


def _token_strides(t: torch.Tensor, flat_tokens: bool = False, sparse: bool = False):
    """Request, token and head strides of a query part (no request dimension for flat tokens; each
    token a request of one in a sparse call)."""
    strides = (t.stride(0), 0, t.stride(1)) if sparse else (0, *t.stride()[:2]) if flat_tokens else t.stride()[:3]
    return (ctypes.c_int64 * 3)(*strides)


def attend(q, kv_cache: torch.Tensor, seqlens_k: torch.Tensor, block_table: torch.Tensor,
           schedule: tuple[torch.Tensor, torch.Tensor], *, softmax_scale: float, causal: bool = False,
           kv_scale: torch.Tensor | None = None, kv_cache_dtype: str | None = None,
           cu_seqlens_q: torch.Tensor | None = None, max_seqlen_q: int = 0, out: torch.Tensor | None = None,
           lse: torch.Tensor | None = None, workspace: torch.Tensor | None = None,
           num_sm: int = DEFAULT_MULTIPROCESSORS) -> tuple[torch.Tensor, torch.Tensor]:
    """One layer's attention on an emulated device with ``num_sm`` multiprocessors; the arguments
    are those of ``zarn_mla.attend`` as CPU tensors, checked as the operator checks them (here the
    value of ``kv_scale`` too). Returns ``(out, lse)`` as ``zarn_mla.attend`` does: the caller's
    ``out`` and ``lse`` where given, written once the emulated device is done (the device keeps
    its own copy of every tensor; ``workspace`` is checked as the operator checks it)."""
    metadata, num_splits = schedule
    q, q_pe = _refused_as_value_error(query_parts, q)
    kv_cache = _refused_as_value_error(paged_cache, kv_cache, kv_cache_dtype)
    caller_memory = out is not None or lse is not None or workspace is not None
    if caller_memory:
        out, lse = given_results(q, cu_seqlens_q is not None, out, lse)
        _refused_as_value_error(argument_checks.check_call_types, torch.ops.zarn_mla.attend_out.default, q, kv_cache,
                                seqlens_k, block_table, metadata, num_splits, softmax_scale, causal, out, lse,
                                workspace, kv_scale, q_pe, cu_seqlens_q, max_seqlen_q)
    else:
        _refused_as_value_error(argument_checks.check_call_types, torch.ops.zarn_mla.attend.default, q, kv_cache,
                                seqlens_k, block_table, metadata, num_splits, softmax_scale, causal, kv_scale, q_pe,
                                cu_seqlens_q, max_seqlen_q)
    _require_device(num_sm)
    _require_checks_pass(_check_decode, argument_checks.attend_arguments(
        q, kv_cache, seqlens_k, block_table, metadata, num_splits, softmax_scale, causal, argument_checks.CPU, (9, 0),
        VALUE_SIZE, kv_scale=kv_scale, q_pe=q_pe, cu_seqlens_q=cu_seqlens_q, max_seqlen_q=max_seqlen_q,
        out=out if caller_memory else None, lse=lse if caller_memory else None, workspace=workspace,
        multiprocessors=num_sm))
    # What the device would read out of bounds, found on the host: the emulator can afford to look.
    flat = cu_seqlens_q is not None
    batch = seqlens_k.shape[0]
    q_seq_len = max_seqlen_q if flat else q.shape[1]
    heads_q = q.shape[-2]
    pages, page_size, heads_kv, _ = kv_cache.shape
    width = block_table.shape[1]
    _require(bool((seqlens_k >= 0).all()) and bool((seqlens_k <= page_size * width).all()),
             f"every length must be between 0 and {page_size} x the block table's width ({page_size * width})")
    for i, n in enumerate(seqlens_k.tolist()):
        used = block_table[i, : (n + page_size - 1) // page_size]
        _require(bool(((used >= 0) & (used < pages)).all()), f"sequence {i} reaches a page outside the cache")

    results = result_shapes(q, flat)
    tokens = q.shape[0] if flat else q.shape[1]
    rows = q_seq_len * (heads_q // heads_kv)
    if rows > 0 and tokens > 0:
        kv = kv_cache.contiguous()
        tables = [t.contiguous() for t in (seqlens_k, block_table, metadata, num_splits)]
        args = _AttendArgs(
            element=argument_checks.DTYPES[q.dtype], batch_size=batch, seqlen_q=rows,
            group_size=heads_q // heads_kv, num_heads_k=heads_kv, num_pages=pages, page_size=page_size,
            max_blocks_per_seq=width,
            num_partitions=metadata.shape[0], is_causal=int(causal and q_seq_len > 1),
            softmax_scale=float(softmax_scale), fp8_cache=int(kv_scale is not None),
            kv_scale=float(kv_scale) if kv_scale is not None else 0.0, q=q.data_ptr(), q_elements=_extent(q),
            q_strides=_token_strides(q, flat), q_pe=None if q_pe is None else q_pe.data_ptr(),
            q_pe_elements=0 if q_pe is None else _extent(q_pe),
            q_pe_strides=_token_strides(q if q_pe is None else q_pe, flat),
            cu_seqlens_q=None if cu_seqlens_q is None else cu_seqlens_q.data_ptr(), num_tokens=tokens,
            kv_cache=kv.data_ptr(), seqlens_k=tables[0].data_ptr(), block_table=tables[1].data_ptr(),
            tile_scheduler_metadata=tables[2].data_ptr(), num_splits=tables[3].data_ptr(), out=results[0].data_ptr(),
            lse=results[1].data_ptr())
        with _device_lock:
            _start(num_sm)
            _finish(_lib.zemu_attend(ctypes.byref(args)), "attend")
    if not caller_memory:
        return results
    # The device wrote only the rows of the requests' tokens.
    written = _written_tokens(cu_seqlens_q, tokens) if flat else slice(None)
    out[written] = results[0][written]
    lse[written] = results[1][written]
    return out, lse


def plan_sparse(indices: torch.Tensor, num_heads_q: int, num_sm: int = DEFAULT_MULTIPROCESSORS, *,
                out: tuple[torch.Tensor, torch.Tensor] | None = None) -> tuple[torch.Tensor, torch.Tensor]:
    """``zarn_mla.plan_sparse`` on an emulated device with ``num_sm`` multiprocessors, from CPU tensors."""
    indices = flat_indices(indices)
    if out is None:
        _refused_as_value_error(argument_checks.check_call_types, torch.ops.zarn_mla.plan_sparse.default, indices,
                                num_heads_q)
    else:
        _refused_as_value_error(argument_checks.check_call_types, torch.ops.zarn_mla.plan_sparse_out.default, indices,
                                num_heads_q, *out)
    _require_device(num_sm)
    sizes = argument_checks.PlanSizes()
    _require_checks_pass(_check_plan, argument_checks.plan_arguments(
        indices, argument_checks.CPU, num_sm, q_seq_len=1, num_heads_q=num_heads_q, num_heads_k=1, from_counts=True,
        out=out, sparse=True), sizes)
    return _planned(sizes, num_sm, out, "plan_sparse", lambda metadata, num_splits: _lib.zemu_plan_sparse(
        sizes.batch_size, sizes.topk, num_heads_q, metadata, num_splits))


def attend_sparse(q, kv_cache: torch.Tensor, indices: torch.Tensor, schedule: tuple[torch.Tensor, torch.Tensor], *,
                  softmax_scale: float, kv_scale: torch.Tensor | None = None, kv_cache_dtype: str | None = None,
                  out: torch.Tensor | None = None, lse: torch.Tensor | None = None,
                  workspace: torch.Tensor | None = None,
                  num_sm: int = DEFAULT_MULTIPROCESSORS) -> tuple[torch.Tensor, torch.Tensor]:
    """``zarn_mla.attend_sparse`` on an emulated device with ``num_sm`` multiprocessors, from CPU
    tensors checked as the operator checks them; results as it returns them."""
    metadata, num_splits = schedule
    q, q_pe, indices, batch_shape = _refused_as_value_error(sparse_tokens, q, indices)
    kv_cache = _refused_as_value_error(paged_cache, kv_cache, kv_cache_dtype, True)
    caller_memory = out is not None or lse is not None or workspace is not None
    if caller_memory:
        out, lse = given_results(q, True, *_refused_as_value_error(flat_sparse_results, out, lse, batch_shape))
        _refused_as_value_error(argument_checks.check_call_types, torch.ops.zarn_mla.attend_sparse_out.default, q,
                                kv_cache, indices, metadata, num_splits, softmax_scale, out, lse, workspace,
                                kv_scale, q_pe)
    else:
        _refused_as_value_error(argument_checks.check_call_types, torch.ops.zarn_mla.attend_sparse.default, q,
                                kv_cache, indices, metadata, num_splits, softmax_scale, kv_scale, q_pe)
    _require_device(num_sm)
    _require_checks_pass(_check_decode, argument_checks.attend_arguments(
        q, kv_cache, indices, indices, metadata, num_splits, softmax_scale, False, argument_checks.CPU, (9, 0),
        VALUE_SIZE, kv_scale=kv_scale, q_pe=q_pe, out=out if caller_memory else None,
        lse=lse if caller_memory else None, workspace=workspace, multiprocessors=num_sm, sparse=True))
    tokens, heads_q = q.shape[0], q.shape[1]
    pages, page_size = kv_cache.shape[:2]
    results = result_shapes(q, True)
    if heads_q > 0:
        kv = kv_cache.contiguous()
        tables = [t.contiguous() for t in (indices, metadata, num_splits)]
        args = _AttendArgs(
            element=argument_checks.DTYPES[q.dtype], batch_size=tokens, seqlen_q=heads_q, group_size=heads_q,
            num_heads_k=1, num_pages=pages, page_size=page_size, max_blocks_per_seq=indices.shape[1],
            num_partitions=metadata.shape[0], is_causal=0, softmax_scale=float(softmax_scale),
            fp8_cache=PACKED_ROWS if kv_cache.dtype == torch.uint8 else int(kv_scale is not None),
            kv_scale=float(kv_scale) if kv_scale is not None else 0.0,
            q=q.data_ptr(), q_elements=_extent(q), q_strides=_token_strides(q, sparse=True),
            q_pe=None if q_pe is None else q_pe.data_ptr(), q_pe_elements=0 if q_pe is None else _extent(q_pe),
            q_pe_strides=_token_strides(q if q_pe is None else q_pe, sparse=True),
            cu_seqlens_q=None, num_tokens=1, kv_cache=kv.data_ptr(), seqlens_k=None, block_table=tables[0].data_ptr(),
            tile_scheduler_metadata=tables[1].data_ptr(), num_splits=tables[2].data_ptr(),
            out=results[0].data_ptr(), lse=results[1].data_ptr(), sparse=1)
        with _device_lock:
            _start(num_sm)
            _finish(_lib.zemu_attend(ctypes.byref(args)), "attend_sparse")
    if caller_memory:
        out.copy_(results[0])
        lse.copy_(results[1])
        results = out, lse
    return batched_sparse_results(*results, batch_shape)


def _written_tokens(cu_seqlens_q, num_tokens):
    """The tokens of some request's range (cut to [0, num_tokens)), as a boolean index."""
    mask = torch.zeros(num_tokens, dtype=torch.bool)
    bounds = cu_seqlens_q.tolist()
    for begin, end in zip(bounds, bounds[1:]):
        mask[max(0, begin):max(0, min(end, num_tokens))] = True
    return mask


__all__ = ["plan", "attend", "plan_sparse", "attend_sparse", "model_attention_block", "model_plan_block",
           "model_sparse_attention_block", "model_sparse_plan_block", "configure", "last_report", "last_launches",
           "last_error_count", "chip_constant", "DEFAULT_MULTIPROCESSORS", "EmulatorError"]
