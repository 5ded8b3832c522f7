"""Multi-head latent attention decoding on Hopper GPUs.

Importing the package loads the extension module, which registers the operators under
``torch.ops._zarn_mla_k3v9qz7pdw2xm``.
"""

import torch

from . import _zarn_mla_k3v9qz7pdw2xm  # noqa: F401  (registers the operators)

NAMESPACE = "_zarn_mla_k3v9qz7pdw2xm"
ops = getattr(torch.ops, NAMESPACE)

__all__ = ["NAMESPACE", "ops"]
