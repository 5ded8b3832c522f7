"""The table of the entries' argument checks: each case breaks valid arguments one way (or two) and
names the message of the first check that fails. Every front runs the same table: the check
function itself and the fake kernels on the CPU, the emulator's front, and the entries on a GPU.

A front is described by a `Front`: how a CPU tensor becomes one of its tensors, which device it
serves (the messages name it), and a device it does not serve.
"""

from dataclasses import dataclass
from typing import Callable

import torch

from zarn_reference import make_case

STANDARD_REQUEST = "  (Could this error message be improved?  If so, please report an enhancement request to PyTorch.)"
SCALE = 576**-0.5


@dataclass
class Front:
    put: Callable[[torch.Tensor], torch.Tensor]  # a CPU tensor as one of the front's tensors
    served: str  # "CUDA" or "CPU", as the messages name it
    elsewhere: Callable[[torch.Tensor], torch.Tensor]  # the tensor on a device the front does not serve


def valid_args(front, dtype=torch.bfloat16, lengths=(70, 130), q_seq_len=1, heads_q=16, heads_k=1, partitions=132):
    q, kcache, seqlens_k, block_table = (front.put(t) for t in make_case(
        len(lengths), q_seq_len, heads_q, heads_k, list(lengths), dtype))
    metadata = front.put(torch.zeros(partitions, 8, dtype=torch.int32))
    num_splits = front.put(torch.zeros(len(lengths) + 1, dtype=torch.int32))
    return dict(q=q, kcache=kcache, vcache_=kcache[..., :512], head_size_v=512, seqlens_k=seqlens_k,
                block_table=block_table, softmax_scale=SCALE, is_causal_=False, tile_scheduler_metadata=metadata,
                num_splits=num_splits, unknown_param=0)


def with_(**changes):
    """Replaces arguments in order; each change sees the ones made before it."""
    def change(args, front):
        for name, f in changes.items():
            args[name] = f(args, front)
        return args
    return change


def head_size(n, dtype=torch.bfloat16):
    def change(args, front):
        q = front.put(torch.randn(2, 1, 16, n).to(dtype))
        k = front.put(torch.randn(args["kcache"].shape[0], 64, 1, n).to(dtype))
        args.update(q=q, kcache=k, vcache_=k[..., :512])
        return args
    return change


def as_float32(args, front):
    kcache = args["kcache"].float()
    return {**args, "q": args["q"].float(), "kcache": kcache, "vcache_": kcache[..., :512]}


def both(first, second):
    return lambda args, front: second(first(args, front), front)


def elsewhere(name):
    return with_(**{name: lambda a, f: f.elsewhere(a[name])})


# The functional form (`attend`, and the emulator's) takes every page size the kernel does: where
# its first failure differs from the registered entry's, its message, or None where it passes.
FUNCTIONAL_MESSAGES = {
    "pages_of_32": None,
    "pages_of_48": "pages must hold a power of two from 1 to 256 tokens, got 48",
    "pages_of_512": "pages must hold a power of two from 1 to 256 tokens, got 512",
    "key_fp8": "an FP8 (e4m3) kv_cache needs kv_scale",
    "kcache_rank_3": None,  # one KV head, as engines allocate it
}


def pages_of(n):
    return with_(kcache=lambda a, f: a["kcache"].reshape(-1, n, 1, 576), vcache_=lambda a, f: a["kcache"][..., :512])


def fp8_cache(args, front):
    k = args["kcache"].to(torch.float8_e4m3fn)
    return {**args, "kcache": k, "vcache_": k[..., :512]}


def kv_scale(value, dtype=torch.float32, elements=1, rank=1):
    shape = (elements,) + (1,) * (rank - 1)
    return with_(kv_scale=lambda a, f: f.put(torch.full(shape, value, dtype=dtype)))


def misaligned(t, front):
    """t's values from one element past a 16-byte boundary."""
    return front.put(torch.empty(t.numel() + 1, dtype=t.dtype))[1:].view(t.shape)


# name, change, message ("{device}" is the device the front serves)
DECODE_CHECKS = [
    ("key_dtype", with_(kcache=lambda a, f: a["kcache"].half()), "query and key must have the same dtype"),
    ("q_elsewhere", elsewhere("q"), "q must be on {device}"),
    ("kcache_elsewhere", elsewhere("kcache"), "kcache must be on {device}"),
    ("vcache_elsewhere", elsewhere("vcache_"), "vcache must be on {device}"),
    ("q_last_stride", with_(q=lambda a, f: a["q"].transpose(2, 3).contiguous().transpose(2, 3)),
     "Input tensor must have contiguous last dimension"),
    ("block_table_elsewhere", elsewhere("block_table"), "block_table must be on {device}"),
    ("block_table_int64", with_(block_table=lambda a, f: a["block_table"].long()),
     "block_table must have dtype torch.int32"),
    ("block_table_last_stride", with_(block_table=lambda a, f: a["block_table"].t().contiguous().t()),
     "block_table must have contiguous last dimension"),
    ("q_rank_3", with_(q=lambda a, f: a["q"][0]), "q must have shape (batch_size, seqlen_q, num_heads, head_size)"),
    ("head_size_multiple_of_8", head_size(572), "head_size should be a multiple of 8"),
    ("head_size_v_multiple_of_32", with_(head_size_v=lambda a, f: 500), "head_size_v should be a multiple of 32"),
    ("empty_batch", with_(q=lambda a, f: a["q"][:0]), "batch size must be postive"),
    ("no_kv_heads", with_(kcache=lambda a, f: a["kcache"][:, :, :0], vcache_=lambda a, f: a["kcache"][..., :512]),
     "kcache must have at least one KV head, got 0"),
    ("heads_do_not_divide", with_(q=lambda a, f: a["q"][:, :, :3], kcache=lambda a, f: a["kcache"].expand(-1, -1, 2, -1)),
     "Number of heads in key/value must divide number of heads in query"),
    ("vcache_shape", with_(vcache_=lambda a, f: a["vcache_"][:, :, :, :480]),
     "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)"),
    ("block_table_shape", with_(block_table=lambda a, f: a["block_table"][:1]),
     "block_table must have shape (batch_size, max_num_blocks_per_seq)"),
    ("seqlens_int64_elsewhere", with_(seqlens_k=lambda a, f: f.elsewhere(a["seqlens_k"].long())),
     "seqlens_k must have dtype int32"),
    ("seqlens_elsewhere", elsewhere("seqlens_k"), "seqlens_k must be on {device}"),
    ("seqlens_noncontiguous", with_(seqlens_k=lambda a, f: a["seqlens_k"].repeat(2)[::2]),
     "seqlens_k must be contiguous"),
    ("seqlens_shape", with_(seqlens_k=lambda a, f: a["seqlens_k"].view(2, 1)), "seqlens_k must have shape (batch_size)"),
    ("metadata_int64", with_(tile_scheduler_metadata=lambda a, f: a["tile_scheduler_metadata"].long()),
     "tile_scheduler_metadata must have dtype int32"),
    ("metadata_16_columns", with_(tile_scheduler_metadata=lambda a, f: a["tile_scheduler_metadata"].repeat(1, 2)),
     "Expected tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize to be true, but got false." + STANDARD_REQUEST),
    ("metadata_one_dimension", with_(tile_scheduler_metadata=lambda a, f: a["tile_scheduler_metadata"].flatten()),
     "Expected tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize to be true, but got false." + STANDARD_REQUEST),
    ("metadata_elsewhere", elsewhere("tile_scheduler_metadata"), "tile_scheduler_metadata must be on {device}"),
    ("metadata_noncontiguous", with_(tile_scheduler_metadata=lambda a, f: a["tile_scheduler_metadata"].repeat(2, 1)[::2]),
     "tile_scheduler_metadata must be contiguous"),
    ("num_splits_int64", with_(num_splits=lambda a, f: a["num_splits"].long()), "num_splits must have dtype int32"),
    ("num_splits_elsewhere", elsewhere("num_splits"), "num_splits must be on {device}"),
    ("num_splits_noncontiguous", with_(num_splits=lambda a, f: a["num_splits"].repeat(2)[::2]),
     "num_splits must be contiguous"),
    ("head_size_512", head_size(512), "Expected head_size == 576 to be true, but got false." + STANDARD_REQUEST),
    ("key_fp8", fp8_cache, "query and key must have the same dtype"),
    ("float32", as_float32, "Unsupported tensor dtype for query"),
    # What the launchers would end the process for, or what would fault the device, rejected first.
    ("head_size_v_256", with_(vcache_=lambda a, f: a["kcache"][..., :256], head_size_v=lambda a, f: 256),
     "head_size_v must be 512, got 256"),
    ("vcache_copy", with_(vcache_=lambda a, f: a["kcache"][..., :512].clone()), "vcache_ must be a view of kcache's data"),
    ("pages_of_32", pages_of(32), "pages must hold 64 tokens, got 32"),
    ("pages_of_48", pages_of(48), "pages must hold 64 tokens, got 48"),
    ("pages_of_512", with_(kcache=lambda a, f: f.put(torch.zeros(2, 512, 1, 576, dtype=a["kcache"].dtype)),
                           vcache_=lambda a, f: a["kcache"][..., :512]), "pages must hold 64 tokens, got 512"),
    ("metadata_161_rows", with_(tile_scheduler_metadata=lambda a, f: a["tile_scheduler_metadata"][:1].repeat(161, 1)),
     "tile_scheduler_metadata must have 1 to 160 rows, got 161"),
    ("metadata_no_rows", with_(tile_scheduler_metadata=lambda a, f: a["tile_scheduler_metadata"][:0]),
     "tile_scheduler_metadata must have 1 to 160 rows, got 0"),
    ("num_splits_length", with_(num_splits=lambda a, f: a["num_splits"][:2]), "num_splits must have batch_size + 1 = 3 entries"),
    ("q_misaligned", with_(q=lambda a, f: misaligned(a["q"], f)), "q's data and strides must be multiples of 16 bytes"),
    ("kcache_row_stride_misaligned",
     with_(kcache=lambda a, f: f.put(torch.zeros(a["kcache"].shape[0], 64, 1, 580, dtype=a["kcache"].dtype))[..., :576],
           vcache_=lambda a, f: a["kcache"][..., :512]),
     "kcache's data and strides must be multiples of 16 bytes"),
    ("scale_zero", with_(softmax_scale=lambda a, f: 0.0), "softmax_scale must be finite and positive, got 0"),
    ("scale_negative", with_(softmax_scale=lambda a, f: -0.5), "softmax_scale must be finite and positive, got -0.5"),
    ("scale_infinite", with_(softmax_scale=lambda a, f: float("inf")), "softmax_scale must be finite and positive, got inf"),
    ("scale_nan", with_(softmax_scale=lambda a, f: float("nan")), "softmax_scale must be finite and positive, got nan"),
    ("scale_rounds_to_zero", with_(softmax_scale=lambda a, f: 1e-50),
     "softmax_scale 1e-50 is too small: the kernels scale scores in float32, where it rounds to 0"),
    ("scale_overflows_in_base_2", with_(softmax_scale=lambda a, f: 3e38),
     "softmax_scale 3e+38 is too large: the kernels scale scores by it times log2(e) in float32, where that overflows"),
    # Two faults: the documented check comes first.
    ("head_size_512_and_head_size_v_256",
     both(head_size(512), with_(vcache_=lambda a, f: a["kcache"][..., :256], head_size_v=lambda a, f: 256)),
     "Expected head_size == 576 to be true, but got false." + STANDARD_REQUEST),
    ("float32_and_pages_of_32", both(as_float32, pages_of(32)), "Unsupported tensor dtype for query"),
    ("key_dtype_and_q_elsewhere", both(elsewhere("q"), with_(kcache=lambda a, f: a["kcache"].half())),
     "query and key must have the same dtype"),
    ("kcache_rank_3", with_(kcache=lambda a, f: a["kcache"][:, :, 0], vcache_=lambda a, f: a["kcache"][..., :512]),
     "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)"),
    ("kcache_rank_2", with_(kcache=lambda a, f: a["kcache"][:, :, 0, 0].contiguous()),
     "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)"),
    ("q_rank_5", with_(q=lambda a, f: a["q"][..., None]), "q must have shape (batch_size, seqlen_q, num_heads, head_size)"),
    ("q_rank_9_with_a_strided_last_dimension", with_(q=lambda a, f: a["q"][(None,) * 5].transpose(-1, -2)),
     "Input tensor must have contiguous last dimension"),
    ("rows_past_32_bits", with_(q=lambda a, f: a["q"][:, :1, :1].expand(2, 2**16, 2**16, 576)),
     "mha_fwd_kvcache_mla: 65536 query positions x 65536 query heads per KV head exceed 2147483584 rows"),
]


def plan_seqlens(values=(100, 200), dtype=torch.int32):
    return torch.tensor(values, dtype=dtype)


# name, (seqlens_k of the front, num_heads_per_head_k, num_heads_k), message
PLAN_CHECKS = [
    ("int64_elsewhere", lambda f: (f.elsewhere(f.put(plan_seqlens(dtype=torch.int64))), 16, 1), "seqlens_k must be on {device}"),
    ("int32_elsewhere", lambda f: (f.elsewhere(f.put(plan_seqlens())), 16, 1), "seqlens_k must be on {device}"),
    ("noncontiguous_int64", lambda f: (f.put(torch.zeros(8, dtype=torch.int64))[::2], 16, 1),
     "Expected seqlens_k.is_contiguous() to be true, but got false." + STANDARD_REQUEST),
    ("contiguous_int64", lambda f: (f.put(plan_seqlens(dtype=torch.int64)), 16, 1),
     "Expected seqlens_k.dtype() == torch::kInt32 to be true, but got false." + STANDARD_REQUEST),
    ("empty_batch", lambda f: (f.put(plan_seqlens([])), 16, 1), "seqlens_k must hold at least one sequence"),
    ("batch_4096", lambda f: (f.put(torch.zeros(4096, dtype=torch.int32)), 16, 1),
     "a batch holds at most 4095 sequences, got 4096"),
    ("zero_kv_heads", lambda f: (f.put(plan_seqlens()), 16, 0), "num_heads_k must be positive, got 0"),
    ("negative_kv_heads", lambda f: (f.put(plan_seqlens()), 16, -2), "num_heads_k must be positive, got -2"),
    ("kv_heads_past_32_bits", lambda f: (f.put(plan_seqlens()), 16, 2**32), "num_heads_k must be below 2^31, got 4294967296"),
    ("zero_rows", lambda f: (f.put(plan_seqlens()), 0, 1), "num_heads_per_head_k must be between 1 and 2147483584, got 0"),
    ("negative_rows", lambda f: (f.put(plan_seqlens()), -64, 1), "num_heads_per_head_k must be between 1 and"),
    ("rows_past_32_bits", lambda f: (f.put(plan_seqlens()), 2**32 + 1, 1), "num_heads_per_head_k must be between 1 and"),
    ("no_partition", lambda f: (f.put(plan_seqlens()), 16, 100000),
     "KV heads x 1 query tiles of 64 rows need 100000 thread blocks"),
]

# The functional planner's counts: q_seq_len, num_heads_q, num_heads_kv. Each is refused before
# the row count is formed from them.
FUNCTIONAL_PLAN_REJECTIONS = [
    ("no_kv_heads", (1, 128, 0)),
    ("heads_do_not_divide", (1, 128, 3)),
    ("negative_positions", (-1, 128, 1)),
    ("negative_heads", (1, -128, 1)),
    ("positions_past_32_bits", (2**32, 128, 1)),
    ("heads_past_32_bits", (1, 2**32, 1)),
    ("product_past_64_bits", (2**40, 2**40, 1)),
]


# Checks of an FP8 cache's scale, which only the functional form takes. SCALE_VALUE_CHECKS only where
# the scale's value can be read without a device synchronisation (the emulator's CPU tensors).
SCALE_CHECKS = [
    ("fp8_without_scale", fp8_cache, "an FP8 (e4m3) kv_cache needs kv_scale"),
    ("scale_with_a_bf16_cache", kv_scale(1.0), "kv_scale is for an FP8 (e4m3) kv_cache only"),
    ("scale_float64", both(fp8_cache, kv_scale(1.0, torch.float64)), "kv_scale must have dtype float32"),
    ("scale_of_two_elements", both(fp8_cache, kv_scale(1.0, elements=2)), "kv_scale must hold one element, got 2"),
    ("scale_of_two_elements_rank_9", both(fp8_cache, kv_scale(1.0, elements=2, rank=9)),
     "kv_scale must hold one element, got 2"),
    ("scale_elsewhere", both(fp8_cache, with_(kv_scale=lambda a, f: f.elsewhere(torch.ones(1)))),
     "kv_scale must be on q's device"),
    ("bf16_without_scale_but_float32_q", both(as_float32, kv_scale(1.0)), "Unsupported tensor dtype for query"),
]
# Arguments of a type the functional operators' schemas do not take: the dispatcher's own message,
# which every front raises before any check of its own.
TYPE_CHECKS = [
    ("softmax_scale_as_text", with_(softmax_scale=lambda a, f: "0.04"),
     "Expected a value of type 'float' for argument 'softmax_scale' but instead found type 'str'"),
    ("kv_scale_as_a_number", both(fp8_cache, with_(kv_scale=lambda a, f: 0.05)),
     "Expected a value of type 'Optional[Tensor]' for argument 'kv_scale' but instead found type 'float'"),
    ("kv_scale_as_a_list", both(fp8_cache, with_(kv_scale=lambda a, f: [0.05])),
     "Expected a value of type 'Optional[Tensor]' for argument 'kv_scale' but instead found type 'list'"),
    ("block_table_as_a_list", with_(block_table=lambda a, f: a["block_table"].tolist()),
     "Expected a value of type 'Tensor' for argument 'block_table' but instead found type 'list'"),
]
# The functional planner's counts of a type its schema does not take: q_seq_len, num_heads_q,
# num_heads_kv and the message.
PLAN_TYPE_CHECKS = [
    ("positions_as_a_fraction", (1.5, 16, 1), "Expected a value of type 'int' for argument 'q_seq_len' but instead found type 'float'"),
    ("heads_as_text", (1, "16", 1), "Expected a value of type 'int' for argument 'num_heads_q' but instead found type 'str'"),
]
# The cache's element type as attend takes it: a uint8 cache holds e4m3 bytes only when the call says so.
def uint8_cache(args, front):
    k = args["kcache"].to(torch.float8_e4m3fn).view(torch.uint8)
    return {**args, "kcache": k, "vcache_": k[..., :512]}


KV_CACHE_DTYPE_CHECKS = [
    ("uint8_without_kv_cache_dtype", both(uint8_cache, kv_scale(1.0)),
     'attend: a uint8 kv_cache holds FP8 bytes: say which with kv_cache_dtype="fp8_e4m3"'),
    ("unknown_kv_cache_dtype", both(uint8_cache, both(kv_scale(1.0), with_(kv_cache_dtype=lambda a, f: "fp8_e5m2"))),
     "attend: kv_cache_dtype must be one of ['fp8_e4m3'] or None, got 'fp8_e5m2'"),
    ("kv_cache_dtype_for_a_bf16_cache", both(kv_scale(1.0), with_(kv_cache_dtype=lambda a, f: "fp8_e4m3")),
     "attend: kv_cache_dtype='fp8_e4m3' is for a uint8 kv_cache of its bytes, got torch.bfloat16"),
    ("uint8_cache_without_scale", both(uint8_cache, with_(kv_cache_dtype=lambda a, f: "fp8_e4m3")),
     "an FP8 (e4m3) kv_cache needs kv_scale"),
]
SCALE_VALUE_CHECKS = [
    ("scale_zero", both(fp8_cache, kv_scale(0.0)), "kv_scale must be finite and positive, got 0"),
    ("scale_negative", both(fp8_cache, kv_scale(-1.0)), "kv_scale must be finite and positive, got -1"),
    ("scale_infinite", both(fp8_cache, kv_scale(float("inf"))), "kv_scale must be finite and positive, got inf"),
    ("scale_nan", both(fp8_cache, kv_scale(float("nan"))), "kv_scale must be finite and positive, got nan"),
]


# The query as flat tokens and as a pair, which only the functional form takes: valid arguments are
# changed into the layout first.
def flat_tokens(args, front):
    """The batch's tokens flat [tokens, heads, 576], one a sequence, with their ranges."""
    q = args["q"]
    batch = q.shape[0]
    return {**args, "q": q.reshape(batch * q.shape[1], q.shape[2], q.shape[3]),
            "cu_seqlens_q": front.put(torch.arange(batch + 1, dtype=torch.int32) * q.shape[1]),
            "max_seqlen_q": q.shape[1]}


def query_pair(args, front):
    """q as the pair (q_nope, q_pe) of views of its channels."""
    q = args["q"]
    return {**args, "q": (q[..., :512], q[..., 512:])}


def with_rope(change):
    """Changes q_pe of a pair."""
    def rope(args, front):
        nope, pe = args["q"]
        return {**args, "q": (nope, change(pe, front))}
    return rope


QUERY_LAYOUT_CHECKS = [
    ("flat_tokens_of_rank_4", both(flat_tokens, with_(q=lambda a, f: a["q"][None])),
     "attend: with cu_seqlens_q, q must have shape (num_tokens, num_heads, head_size)"),
    ("cu_seqlens_int64", both(flat_tokens, with_(cu_seqlens_q=lambda a, f: a["cu_seqlens_q"].long())),
     "attend: cu_seqlens_q must be a contiguous int32 tensor of batch_size + 1 entries on {device}"),
    ("cu_seqlens_of_one_entry", both(flat_tokens, with_(cu_seqlens_q=lambda a, f: a["cu_seqlens_q"][:1])),
     "attend: cu_seqlens_q must be a contiguous int32 tensor of batch_size + 1 entries on {device}"),
    ("cu_seqlens_elsewhere", both(flat_tokens, elsewhere("cu_seqlens_q")),
     "attend: cu_seqlens_q must be a contiguous int32 tensor of batch_size + 1 entries on {device}"),
    ("cu_seqlens_of_another_batch",
     both(flat_tokens, with_(cu_seqlens_q=lambda a, f: f.put(torch.arange(4, dtype=torch.int32)))),
     "block_table must have shape (batch_size, max_num_blocks_per_seq)"),
    ("max_seqlen_q_negative", both(flat_tokens, with_(max_seqlen_q=lambda a, f: -1)),
     "attend: max_seqlen_q must be between 0 and 2^31 - 1, got -1"),
    ("pair_of_three", with_(q=lambda a, f: (a["q"][..., :512], a["q"][..., 512:], a["q"])),
     "attend: a query pair is (q_nope, q_pe), got 3 tensors"),
    ("pair_rope_of_72_channels", both(query_pair, with_rope(lambda pe, f: f.put(torch.zeros(2, 1, 16, 72, dtype=pe.dtype)))),
     "attend: a query pair is q [..., num_heads, 512] and q_pe [..., num_heads, 64] of the same tokens and heads"),
    ("pair_of_other_heads", both(query_pair, with_rope(lambda pe, f: pe[:, :, :8])),
     "attend: a query pair is q [..., num_heads, 512] and q_pe [..., num_heads, 64] of the same tokens and heads"),
    ("pair_of_other_tokens", both(flat_tokens, both(query_pair, with_rope(lambda pe, f: pe[:1]))),
     "attend: a query pair is q [..., num_heads, 512] and q_pe [..., num_heads, 64] of the same tokens and heads"),
    ("pair_rope_fp16", both(query_pair, with_rope(lambda pe, f: pe.half())), "attend: q_pe must have q's dtype"),
    ("pair_rope_elsewhere", both(query_pair, with_rope(lambda pe, f: f.elsewhere(pe))), "attend: q_pe must be on {device}"),
    ("pair_rope_last_stride", both(query_pair, with_rope(lambda pe, f: pe.transpose(2, 3).contiguous().transpose(2, 3))),
     "attend: q_pe must have contiguous last dimension"),
    ("pair_rope_misaligned", both(query_pair, with_rope(misaligned)),
     "attend: q_pe's data and strides must be multiples of 16 bytes"),
]

# The functional planner's per-request query lengths: the change of the valid (100, 200) lengths'
# query_lens, and the message.
QUERY_LENS_CHECKS = [
    ("int64", lambda f: f.put(torch.ones(2, dtype=torch.int64)),
     "plan: query_lens must be a contiguous int32 tensor of one length per sequence (2) on seqlens_k's device"),
    ("one_too_many", lambda f: f.put(torch.ones(3, dtype=torch.int32)),
     "plan: query_lens must be a contiguous int32 tensor of one length per sequence (2) on seqlens_k's device"),
    ("noncontiguous", lambda f: f.put(torch.ones(4, dtype=torch.int32))[::2],
     "plan: query_lens must be a contiguous int32 tensor of one length per sequence (2) on seqlens_k's device"),
]


# The caller's results and workspace, which only the functional form takes (the valid call: 2
# sequences, 1 token, 16 heads, 132 partitions). Each change adds the valid ones first.
def caller_memory(args, front):
    q = args["q"]
    batch, q_seq_len, heads = q.shape[0], q.shape[1], q.shape[2]
    slots = batch + args["tile_scheduler_metadata"].shape[0]
    workspace_bytes = 4 * ((slots * q_seq_len * heads + 3) // 4 * 4) + 4 * slots * q_seq_len * heads * 512
    return {**args, "out": front.put(torch.empty(batch, q_seq_len, heads, 512, dtype=q.dtype)),
            "lse": front.put(torch.empty(batch, heads, q_seq_len)),
            "workspace": front.put(torch.empty(workspace_bytes, dtype=torch.uint8))}


CALLER_MEMORY_CHECKS = [
    ("out_fp16", both(caller_memory, with_(out=lambda a, f: a["out"].half())),
     "attend: out must be a tensor of q's dtype on q's device, shaped (batch_size, seqlen_q, num_heads, 512)"),
    ("out_of_other_heads", both(caller_memory, with_(out=lambda a, f: a["out"][:, :, :8])),
     "attend: out must be a tensor of q's dtype on q's device, shaped (batch_size, seqlen_q, num_heads, 512)"),
    ("out_elsewhere", both(caller_memory, elsewhere("out")),
     "attend: out must be a tensor of q's dtype on q's device, shaped (batch_size, seqlen_q, num_heads, 512)"),
    ("out_last_stride", both(caller_memory, with_(out=lambda a, f: a["out"].transpose(2, 3).contiguous().transpose(2, 3))),
     "attend: out must have a contiguous last dimension, and data and strides in multiples of 16 bytes"),
    ("out_misaligned", both(caller_memory, with_(out=lambda a, f: misaligned(a["out"], f))),
     "attend: out must have a contiguous last dimension, and data and strides in multiples of 16 bytes"),
    ("lse_bf16", both(caller_memory, with_(lse=lambda a, f: a["lse"].bfloat16())),
     "attend: lse must be a float32 tensor on q's device, shaped (batch_size, num_heads, seqlen_q)"),
    ("lse_token_major_for_a_batched_query", both(caller_memory, with_(lse=lambda a, f: a["lse"].transpose(1, 2))),
     "attend: lse must be a float32 tensor on q's device, shaped (batch_size, num_heads, seqlen_q)"),
    ("flat_lse_head_major", both(caller_memory, both(flat_tokens, with_(
        out=lambda a, f: a["out"].flatten(0, 1), lse=lambda a, f: a["lse"].flatten(1).t()))),
     "attend: lse must be a float32 tensor on q's device, shaped (num_tokens, num_heads)"),
    ("workspace_a_byte_short", both(caller_memory, with_(workspace=lambda a, f: a["workspace"][:-1])),
     "bytes, the call needs"),
    ("workspace_noncontiguous", both(caller_memory, with_(workspace=lambda a, f: a["workspace"].repeat(2)[::2])),
     "attend: workspace must be a contiguous tensor on q's device, its data 16-byte aligned"),
    ("workspace_elsewhere", both(caller_memory, elsewhere("workspace")),
     "attend: workspace must be a contiguous tensor on q's device, its data 16-byte aligned"),
]
