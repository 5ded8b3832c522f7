"""Loads the module, lists the registered operators and, on an sm_90 device, plans a batch."""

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
    print("no sm_90 CUDA device here: the kernels need one, so nothing is run")
else:
    seqlens = torch.tensor([1000, 4096, 17, 0, 32768, 2500], dtype=torch.int32, device="cuda")
    table, num_splits = zarn_mla.ops.get_mla_metadata(seqlens, 128, 1)
    torch.cuda.synchronize()
    print(f"plan for seqlens_k = {seqlens.tolist()} with 128 query rows and 1 KV head:")
    print(" partition  start_idx start_token last_idx end_token start_split_idx")
    for r, row in enumerate(table[:, :5].tolist()):
        print(f" {r:9d}  " + " ".join(f"{w:9d}" for w in row))
    print(f"num_splits = {num_splits.tolist()}")
