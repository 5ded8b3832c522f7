"""Loads the module, lists the registered operators and runs one model-shaped decoding step:
on an sm_90 device with the module's operators, elsewhere with the same kernels on the CPU
emulator of their PTX. Prints the time, on the emulator its counters, and the largest errors of
the output and the log-sum-exp against attention in float64 with their tolerances; exits with
status 1 if either is out of tolerance."""

import sys
import time

import torch

t0 = time.perf_counter()
import zarn_mla  # noqa: E402

print(f"loaded {zarn_mla._zarn_mla_k3v9qz7pdw2xm.__file__} in {time.perf_counter() - t0:.3f} s")
for namespace, ops in ((zarn_mla.NAMESPACE, zarn_mla.ops), ("zarn_mla", zarn_mla.functional_ops)):
    print(f"operators under torch.ops.{namespace}:")
    for name in sorted(torch._C._dispatch_get_all_op_names()):
        if name.startswith(namespace + "::"):
            print("  ", getattr(ops, name.split("::")[1]).default._schema)

on_gpu = torch.cuda.is_available() and torch.cuda.get_device_capability() == (9, 0)
# A model with 128 query heads sharing one latent KV head; the scale comes from its per-head
# query/key width before absorption.
heads_q, scale = 128, 192**-0.5
lengths = [1024 + 97 * i for i in range(64)] if on_gpu else [2048, 1111, 517, 64, 1]
batch = len(lengths)
device = "cuda" if on_gpu else "cpu"
gen = torch.Generator().manual_seed(0)
pages = sum((n + 63) // 64 for n in lengths) + 1
kv_cache = (0.5 * torch.randn(pages, 64, 1, 576, generator=gen)).to(torch.bfloat16).to(device)
block_table = torch.stack([torch.randperm(pages, generator=gen)[: (max(lengths) + 63) // 64] for _ in lengths]).int().to(device)
q = torch.randn(batch, 1, heads_q, 576, generator=gen).to(torch.bfloat16).to(device)
seqlens = torch.tensor(lengths, dtype=torch.int32, device=device)

if on_gpu:
    schedule = zarn_mla.plan(seqlens, 1, heads_q, 1)
    out, lse = zarn_mla.attend(q, kv_cache, seqlens, block_table, schedule, softmax_scale=scale)
    torch.cuda.synchronize()
    start, end = torch.cuda.Event(enable_timing=True), torch.cuda.Event(enable_timing=True)
    start.record()
    for _ in range(20):
        zarn_mla.attend(q, kv_cache, seqlens, block_table, schedule, softmax_scale=scale)
    end.record()
    torch.cuda.synchronize()
    print(f"on the GPU: plan {schedule[0].shape[0]} partitions; attention {start.elapsed_time(end) / 20:.3f} ms per layer")
    checked = (0, batch // 2, batch - 1)
else:
    import zarn_emulator

    print("no sm_90 CUDA device here: running the step on the CPU emulator of the kernels' PTX")
    started = time.perf_counter()
    schedule = zarn_emulator.plan(seqlens, 1, heads_q, 1)
    plan_report = zarn_emulator.last_report()
    out, lse = zarn_emulator.attend(q, kv_cache, seqlens, block_table, schedule, softmax_scale=scale)
    elapsed = time.perf_counter() - started
    print(f"ran on the CPU emulator: plan {schedule[0].shape[0]} partitions, {elapsed:.2f} s wall-clock for planner and "
          f"attention on this CPU (not a GPU timing); check reports: {zarn_emulator.last_error_count()}")
    print(plan_report + zarn_emulator.last_report(), end="")
    checked = range(batch)

# The output is rounded to bf16 (and so is P): within 2 ulps of bf16 at the row's largest value;
# the log-sum-exp within float32 rounding of its terms.
out_error = lse_error = 0.0
out_ok = lse_ok = True
eps = torch.finfo(torch.bfloat16).eps
for i in checked:
    n = lengths[i]
    kv = kv_cache[block_table[i, : (n + 63) // 64].long()].reshape(-1, 576)[:n].double().cpu()
    scores = q[i, 0].double().cpu() @ kv.T * scale
    want_lse = torch.logsumexp(scores, dim=-1)
    want = torch.softmax(scores, dim=-1) @ kv[:, :512]
    tolerance = 2 * eps * float(want.abs().max()) + 1e-6
    error = float((out[i, 0].double().cpu() - want).abs().max())
    lse_err = float((lse[i, :, 0].double().cpu() - want_lse).abs().max())
    out_error, lse_error = max(out_error, error / tolerance), max(lse_error, lse_err)
    out_ok = out_ok and error <= tolerance
    lse_ok = lse_ok and lse_err <= 1e-5 * (1 + float(want_lse.abs().max()))
verdict = "within tolerance" if out_ok and lse_ok else "OUT OF TOLERANCE"
print(f"against float64 attention over {len(checked)} sequences: output error {out_error:.2f} x its tolerance "
      f"(2 bf16 ulps of the row's largest value), lse error {lse_error:.2e} (tolerance 1e-5 relative): {verdict}")
sys.exit(0 if out_ok and lse_ok else 1)
