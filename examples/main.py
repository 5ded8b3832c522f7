"""Loads the module, lists the registered operators and, on an sm_90 device, runs one
model-shaped decoding step: planning, attention, a check against plain attention, the time."""

import time

import torch

t0 = time.perf_counter()
import zarn_mla  # noqa: E402

print(f"loaded {zarn_mla._zarn_mla_k3v9qz7pdw2xm.__file__} in {time.perf_counter() - t0:.3f} s")
print(f"operators under torch.ops.{zarn_mla.NAMESPACE}:")
for name in sorted(torch._C._dispatch_get_all_op_names()):
    if name.startswith(zarn_mla.NAMESPACE + "::"):
        print("  ", getattr(zarn_mla.ops, name.split("::")[1]).default._schema)

if not torch.cuda.is_available() or torch.cuda.get_device_capability() != (9, 0):
    print("no sm_90 CUDA device here: the kernels need one (H100/H800/H200 class), so no step is run")
    raise SystemExit(0)

# One decoding step of a model with 128 query heads sharing one latent KV head.
batch, heads_q, lengths = 64, 128, [1024 + 97 * i for i in range(64)]
pages = sum((n + 63) // 64 for n in lengths)
kv_cache = torch.randn(pages, 64, 1, 576, dtype=torch.bfloat16, device="cuda")
block_table = torch.stack([torch.randperm(pages, device="cuda")[: (max(lengths) + 63) // 64] for _ in lengths]).int()
q = torch.randn(batch, 1, heads_q, 576, dtype=torch.bfloat16, device="cuda")
seqlens = torch.tensor(lengths, dtype=torch.int32, device="cuda")

scale = 192**-0.5  # the model's per-head query/key width before absorption
schedule = zarn_mla.plan(seqlens, 1, heads_q, 1)
out, lse = zarn_mla.attend(q, kv_cache, seqlens, block_table, schedule, softmax_scale=scale)
torch.cuda.synchronize()
start, end = torch.cuda.Event(enable_timing=True), torch.cuda.Event(enable_timing=True)
start.record()
for _ in range(20):
    zarn_mla.attend(q, kv_cache, seqlens, block_table, schedule, softmax_scale=scale)
end.record()
torch.cuda.synchronize()
print(f"plan: {schedule[0].shape[0]} partitions; attention: {start.elapsed_time(end) / 20:.3f} ms per layer")

worst = 0.0
for i in (0, batch // 2, batch - 1):
    n = lengths[i]
    kv = kv_cache[block_table[i, : (n + 63) // 64].long()].reshape(-1, 576)[:n].float()
    scores = q[i, 0].float() @ kv.T * scale
    want = torch.softmax(scores, dim=-1) @ kv[:, :512]
    worst = max(worst, float((out[i, 0].float() - want).abs().max()))
print(f"largest difference from plain attention over three sequences: {worst:.2e}")
