"""CUDA-graph capture as the GPU tests do it."""

import torch


def captured(step):
    """A graph of one call of `step`, captured after a call on a side stream (which leaves the
    caching allocator's pools and any lazy initialisation out of the capture), and what the
    captured call returned (its tensors are the ones every replay writes)."""
    side = torch.cuda.Stream()
    with torch.cuda.stream(side):
        step()
    torch.cuda.current_stream().wait_stream(side)
    graph = torch.cuda.CUDAGraph()
    with torch.cuda.graph(graph):
        result = step()
    return graph, result
