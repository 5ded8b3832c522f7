"""Digests of the emulator's results on the fixed numerics cases, one line a case: a change that only
moves code must leave every line as it was. Run it before and after and compare the two outputs:

    python scripts/emulator_digests.py > before.txt   # at the earlier commit's build
    python scripts/emulator_digests.py > after.txt
    diff before.txt after.txt
"""

import hashlib
import pathlib
import sys

import torch

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

import zarn_emulator  # noqa: E402
from attention_cases import EMULATOR_CASES, FP8_CASES, NUMERIC_CASES, PAGE_SIZE_CASES  # noqa: E402
from zarn_reference import make_case, quantised  # noqa: E402

SCALE = 576**-0.5


def cases():
    """(name, dtype, lengths, q_seq_len, heads_q, heads_k, causal, page size, kv_scale, multiprocessors)."""
    for name, *c in NUMERIC_CASES:
        yield (name, *c, 64, None, 132)
    for name, *c, num_sm in EMULATOR_CASES:
        yield (name, *c, 64, None, num_sm)
    for name, *c, page_size, num_sm in PAGE_SIZE_CASES:
        yield (name, *c, page_size, None, num_sm)
    for name, *c in FP8_CASES:
        yield (name, *c)


def digest(name, dtype, lengths, q_seq_len, heads_q, heads_k, causal, page_size, kv_scale, num_sm):
    q, cache, seqlens, block_table = make_case(len(lengths), q_seq_len, heads_q, heads_k, list(lengths), dtype,
                                               page_size=page_size)
    extra = {}
    if kv_scale is not None:
        cache, _ = quantised(cache, kv_scale)
        extra["kv_scale"] = torch.tensor([kv_scale])
    schedule = zarn_emulator.plan(seqlens, q_seq_len, heads_q, heads_k, num_sm=num_sm)
    out, lse = zarn_emulator.attend(q, cache, seqlens, block_table, schedule, softmax_scale=SCALE, causal=causal,
                                    **extra)
    h = hashlib.sha256()
    metadata, num_splits = schedule
    # The metadata rows' reserved words are never written.
    for t in (metadata[:, :5], num_splits, out, lse):
        h.update(t.flatten().clone().view(torch.uint8).numpy().tobytes())
    return h.hexdigest()[:16]


def main():
    for case in cases():
        print(f"{case[0]:48} {digest(*case)}", flush=True)


if __name__ == "__main__":
    main()
