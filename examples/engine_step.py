"""Three decoding steps of a two-layer model, the way a serving engine runs them: the batch's new
tokens flat with mixed query lengths (speculative verifications beside plain decodes, and padding
requests of length 0 that keep the captured batch size), the absorbed query as the latent/rope
pair, a 3-D paged cache per layer (bf16 for layer 0, FP8 bytes in a uint8 tensor with its scale for
layer 1), and every buffer allocated once and reused: the schedule, out, lse and the workspace.

On an sm_90 device it calls zarn_mla; elsewhere the same kernels on the CPU emulator of their PTX
(zarn_emulator). Each layer's results are checked against attention in float64; the exit status
is 1 if any is out of tolerance.
"""

import math
import sys

import torch

import zarn_mla

ON_GPU = torch.cuda.is_available() and torch.cuda.get_device_capability() == (9, 0)
if ON_GPU:
    backend, device = zarn_mla, "cuda"
else:
    import zarn_emulator as backend

    device = "cpu"

HEADS, PAGE, SCALE = 128, 64, 192**-0.5
BATCH, TOKENS, MOST_NEW_TOKENS = 6, 10, 4  # the captured sizes: requests, query tokens, tokens a request
PAGES, TABLE_WIDTH = 256, 40  # the pool of pages, and pages a request may hold


def float64_attention(q, cache, seqlens, block_table, cu_seqlens_q):
    """Each request's tokens against its own keys (`cache`: the real values), causal among its new
    tokens (the last of its sequence): out [tokens, heads, 512] and lse [tokens, heads]."""
    out = torch.zeros(q.shape[0], HEADS, 512, dtype=torch.float64)
    lse = torch.full((q.shape[0], HEADS), math.inf, dtype=torch.float64)
    for b in range(BATCH):
        first, last, n = int(cu_seqlens_q[b]), int(cu_seqlens_q[b + 1]), int(seqlens[b])
        if last == first or n == 0:
            continue
        pages = block_table[b, : (n + PAGE - 1) // PAGE].long()
        keys = cache[pages].reshape(-1, 576)[:n]
        scores = SCALE * torch.einsum("thc,kc->thk", q[first:last].double(), keys)
        limit = n - (last - first) + torch.arange(last - first)
        scores = scores.masked_fill(torch.arange(n)[None, None, :] > limit[:, None, None], -math.inf)
        row_lse = torch.logsumexp(scores, dim=-1)
        out[first:last] = torch.softmax(scores, dim=-1) @ keys[:, :512]
        lse[first:last] = row_lse
    return out, lse


def main():
    gen = torch.Generator().manual_seed(0)
    # The layers' caches as engines allocate them: [pages, page_size, 576], one latent head.
    bf16_cache = (0.5 * torch.randn(PAGES, PAGE, 576, generator=gen)).bfloat16()
    fp8_scale = 0.02
    fp8_cache = (torch.randn(PAGES, PAGE, 576, generator=gen) * 0.5 / fp8_scale).to(torch.float8_e4m3fn).view(torch.uint8)
    layers = [dict(kv_cache=bf16_cache.to(device)),
              dict(kv_cache=fp8_cache.to(device), kv_cache_dtype="fp8_e4m3",
                   kv_scale=torch.tensor([fp8_scale], device=device))]
    reals = [bf16_cache.double(), fp8_cache.view(torch.float8_e4m3fn).double() * fp8_scale]

    # Buffers of the captured sizes, allocated once.
    ints = dict(dtype=torch.int32, device=device)
    seqlens, block_table = torch.zeros(BATCH, **ints), torch.zeros(BATCH, TABLE_WIDTH, **ints)
    query_lens, cu_seqlens_q = torch.zeros(BATCH, **ints), torch.zeros(BATCH + 1, **ints)
    q_nope = torch.zeros(TOKENS, HEADS, 512, dtype=torch.bfloat16, device=device)
    q_pe = torch.zeros(TOKENS, HEADS, 64, dtype=torch.bfloat16, device=device)
    out = torch.empty(TOKENS, HEADS, 512, dtype=torch.bfloat16, device=device)
    lse = torch.empty(TOKENS, HEADS, device=device)
    # The schedule's rows on this device (the emulated one's multiprocessors without a GPU).
    plan_rows = zarn_mla.schedule_partitions(HEADS, 1, MOST_NEW_TOKENS, True,
                                             multiprocessors=None if ON_GPU else backend.DEFAULT_MULTIPROCESSORS)
    workspace = torch.empty(zarn_mla.workspace_size(BATCH, MOST_NEW_TOKENS, HEADS, 1, num_partitions=plan_rows),
                            dtype=torch.uint8, device=device)
    schedule = (torch.empty(plan_rows, 8, **ints), torch.empty(BATCH + 1, **ints))

    steps = [  # (new tokens, context lengths) of each request; 0 new tokens: a padding request
        ([1, 4, 1, 0, 2, 1], [700, 1500, 65, 0, 2048, 1]),
        ([1, 1, 4, 3, 0, 0], [701, 1504, 69, 300, 0, 0]),
        ([4, 1, 1, 1, 2, 0], [705, 1505, 70, 301, 2050, 0]),
    ]
    failures = 0
    for step, (new_tokens, contexts) in enumerate(steps):
        # The engine's bookkeeping: lengths, block tables and token ranges written in place.
        seqlens.copy_(torch.tensor(contexts))
        query_lens.copy_(torch.tensor(new_tokens))
        cu_seqlens_q.copy_(torch.tensor([0] + new_tokens).cumsum(0))
        block_table.copy_(torch.randperm(PAGES, generator=gen)[: block_table.numel()].view(block_table.shape))
        backend.plan(seqlens, MOST_NEW_TOKENS, HEADS, 1, query_lens=query_lens, out=schedule)
        for layer, (cache, real) in enumerate(zip(layers, reals)):
            # The layer's absorbed query, as its projections write it.
            q = torch.randn(TOKENS, HEADS, 576, generator=gen).bfloat16()
            q_nope.copy_(q[..., :512])
            q_pe.copy_(q[..., 512:])
            backend.attend((q_nope, q_pe), cache["kv_cache"], seqlens, block_table, schedule, softmax_scale=SCALE,
                           causal=True, kv_scale=cache.get("kv_scale"), kv_cache_dtype=cache.get("kv_cache_dtype"),
                           cu_seqlens_q=cu_seqlens_q, max_seqlen_q=MOST_NEW_TOKENS, out=out, lse=lse,
                           workspace=workspace)
            want_out, want_lse = float64_attention(q, real, seqlens.cpu(), block_table.cpu(), cu_seqlens_q.cpu())
            rows = slice(0, int(cu_seqlens_q[-1]))
            got_out, got_lse = out[rows].cpu().double(), lse[rows].cpu().double()
            out_error = float((got_out - want_out[rows]).abs().max())
            out_tolerance = 2 * 2**-8 * float(want_out[rows].abs().max())
            finite = torch.isfinite(want_lse[rows])
            lse_error = float((got_lse[finite] - want_lse[rows][finite]).abs().max())
            empty_rows_right = bool((got_lse[~finite] == math.inf).all())
            ok = out_error <= out_tolerance and lse_error <= 1e-4 and empty_rows_right
            failures += not ok
            print(f"step {step} layer {layer} ({'fp8 uint8' if layer else 'bf16'} cache): {rows.stop} tokens, "
                  f"out error {out_error:.2e} (tolerance {out_tolerance:.2e}), lse error {lse_error:.2e} "
                  f"{'ok' if ok else 'OUT OF TOLERANCE'}")
    print(f"{'on the GPU' if ON_GPU else 'on the CPU emulator'}: the same schedule, out, lse and workspace in every "
          "step and layer")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
