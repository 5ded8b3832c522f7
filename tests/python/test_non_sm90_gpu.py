"""On a CUDA device other than sm_90, the entries refuse the call with the compute-capability text
before any other check, and nothing is launched."""

import pytest
import torch

import zarn_mla
from argument_cases import STANDARD_REQUEST, Front, valid_args

pytestmark = pytest.mark.skipif(not torch.cuda.is_available() or torch.cuda.get_device_capability() == (9, 0),
                                reason="needs a CUDA device other than sm_90")


def test_other_devices_fail_the_sm90_check_first():
    # The schedule is the table's stand-in: the planner cannot launch on this device.
    args = valid_args(Front(put=lambda t: t.cuda(), served="CUDA", elsewhere=lambda t: t.cpu()))
    args["kcache"] = args["kcache"].half()  # would fail the dtype check next
    with pytest.raises(RuntimeError) as error:
        zarn_mla.ops.mha_fwd_kvcache_mla(**args)
    assert "Expected is_sm90 to be true, but got false." + STANDARD_REQUEST in str(error.value)
    torch.cuda.synchronize()
