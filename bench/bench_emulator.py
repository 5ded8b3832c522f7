"""Speed of the CPU emulator itself on one model-shaped attention step (batch 4, 128 query heads on
one KV head, 2048 keys, bf16): PTX instructions and emulated multiply-adds per second of wall
time, with the checks on and off, on every core and on one."""

import os
import time

import torch

import zarn_emulator
from zarn_mla import HEAD_SIZE


def step():
    gen = torch.Generator().manual_seed(0)
    lengths = [2048] * 4
    pages = sum((n + 63) // 64 for n in lengths)
    kv = (0.5 * torch.randn(pages, 64, 1, HEAD_SIZE, generator=gen)).bfloat16()
    block_table = torch.randperm(pages, generator=gen).int().view(len(lengths), -1)
    q = torch.randn(len(lengths), 1, 128, HEAD_SIZE, generator=gen).bfloat16()
    seqlens = torch.tensor(lengths, dtype=torch.int32)
    return q, kv, seqlens, block_table, zarn_emulator.plan(seqlens, 1, 128, 1)


def main():
    q, kv, seqlens, block_table, schedule = step()
    print(f"{'host threads':>12} {'checks':>6} {'kernel':>10} {'s':>7} {'instr/s':>10} {'MAC/s':>10}")
    for workers in (0, 1):
        for checks in (True, False):
            zarn_emulator.configure(workers=workers, checks=checks)
            zarn_emulator.attend(q, kv, seqlens, block_table, schedule, softmax_scale=192**-0.5)
            for launch in zarn_emulator.last_launches():
                kind = "attention" if "combine" not in launch["kernel"] else "combine"
                s = launch["seconds"]
                print(f"{workers or len(os.sched_getaffinity(0)):>12} {str(checks):>6} {kind:>10} {s:7.3f} "
                      f"{launch['instructions'] / s:10.3g} {launch['multiply_adds'] / s:10.3g}")
    zarn_emulator.configure()


if __name__ == "__main__":
    started = time.perf_counter()
    main()
    print(f"total {time.perf_counter() - started:.1f} s")
