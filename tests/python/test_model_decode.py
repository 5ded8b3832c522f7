"""The decode-step predictor of bench/model_decode.py on the cycle model: its output is one
consistent record, and longer contexts and more query rows cost what the model says they should."""

import json
import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "bench" / "model_decode.py"


def predict(*args):
    out = subprocess.run([sys.executable, str(SCRIPT), *args, "--json"], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


@pytest.fixture(scope="module")
def short_and_long():
    return (predict("--batch", "132", "--seqlen", "1024", "--heads", "16"),
            predict("--batch", "132", "--seqlen", "2048", "--heads", "16"))


def test_the_record_is_consistent(short_and_long):
    r = short_and_long[0]
    t = r["time_us"]
    assert t["step"] == pytest.approx(t["planner"] + t["attention"] + t["combine"])
    assert r["bound"] in r["busy"] and r["busy"][r["bound"]] == max(r["busy"].values())
    assert all(0 <= v <= 1.0 + 1e-9 for v in r["busy"].values())
    kv_bytes = 132 * 1024 * 1152
    assert r["gbps"] == pytest.approx(kv_bytes / (t["step"] * 1e-6) / 1e9)
    assert r["tflops"] == pytest.approx(2176 * 16 * 132 * 1024 / (t["attention"] * 1e-6) / 1e12)


def test_twice_the_keys_cost_their_key_blocks(short_and_long):
    short, long = short_and_long
    # One sequence per partition: 16 more key blocks each.
    added = (long["time_us"]["attention"] - short["time_us"]["attention"]) * 1e-6 * 1.83e9
    assert added == pytest.approx(16 * short["clocks_per_key_block"], rel=1e-6)
    assert long["gbps"] > short["gbps"]  # the fixed costs weigh less


def test_new_tokens_fold_into_the_rows_of_a_kv_head_as_heads_do():
    # Two tokens of 8 heads and one of 16 are the same 16 rows of a KV head to the kernels, which
    # an FP8 cache sends to its small-tile kernel; the traced tile has to be that one too.
    one_token = predict("--batch", "4", "--seqlen", "1024", "--heads", "16", "--kv-dtype", "fp8")
    two_tokens = predict("--batch", "4", "--seqlen", "1024", "--heads", "8", "--q-len", "2", "--kv-dtype", "fp8")
    assert two_tokens["clocks_per_key_block"] == pytest.approx(one_token["clocks_per_key_block"], rel=0.01)


def test_the_timeline_has_a_track_per_warp_and_resource_in_whole_clocks(tmp_path):
    path = tmp_path / "cta.json"
    run = subprocess.run([sys.executable, str(SCRIPT), "--batch", "4", "--seqlen", "256", "--heads", "128", "--trace",
                          str(path)], check=True, capture_output=True, text=True)
    assert str(path) in run.stderr, "the command says where the timeline went"
    events = json.loads(path.read_text())["traceEvents"]
    tracks = {e["args"]["name"] for e in events if e["ph"] == "M" and e["name"] == "thread_name"}
    required = {f"warp {w}" for w in range(8)} | {"tensor", "shared", "hbm"}
    assert required <= tracks <= required | {"l2"}
    assert [e["args"]["name"] for e in events if e["name"] == "process_name"][0].startswith("one thread block")
    spans = [e for e in events if e["ph"] == "X"]
    assert spans and all(isinstance(e["ts"], int) and isinstance(e["dur"], int) for e in spans)
    assert all(e["dur"] > 0 and e["ts"] >= 0 for e in spans)
    assert any(e["name"].startswith("m64n256") for e in spans) and any(e["name"].startswith("m64n64") for e in spans)
    # No slice starts before the one ahead of it on its track has ended.
    by_track = {}
    for e in spans:
        by_track.setdefault(e["tid"], []).append((e["ts"], e["ts"] + e["dur"]))
    overlapping = sum(c < b for track in by_track.values() for (_, b), (c, _) in zip(sorted(track), sorted(track)[1:]))
    assert overlapping == 0


@pytest.mark.parametrize("args, message", [
    (["--batch", "4", "--seqlen", "100", "--heads", "16", "--page-size", "48"],
     "argument --page-size: a page is a power of two from 1 to 256 tokens, got 48"),
    (["--batch", "4", "--seqlen", "100", "--heads", "16", "--kv-heads", "3"], "--kv-heads 3 does not divide --heads 16"),
    (["--batch", "0", "--seqlen", "100", "--heads", "16"], "argument --batch: must be at least 1, got 0"),
    (["--seqlens", "5,-1", "--heads", "16"], "argument --seqlens: lengths are 0 or more, got '5,-1'"),
    (["--batch", "4", "--heads", "16"], "give --batch and --seqlen, or --seqlens"),
    (["--plot", "x.png"], "--plot goes with --sweep"),
    (["--compare", "no-such-revision"], "argument --compare: no commit 'no-such-revision' in this checkout"),
    (["--batch", "4", "--seqlen", "100", "--heads", "16", "--conversion-clocks", "0"], "--conversion-clocks is at least 1"),
    (["--compare", "HEAD", "--conversion-clocks", "2"], "--compare runs the model's defaults at both revisions"),
], ids=["page size", "kv heads", "batch", "lengths", "no length", "plot alone", "revision", "conversion clocks",
        "conversion clocks and compare"])
def test_a_bad_argument_is_named_without_a_traceback(args, message):
    run = subprocess.run([sys.executable, str(SCRIPT), *args], capture_output=True, text=True)
    assert run.returncode in (1, 2)
    assert run.stderr.strip().endswith(f"error: {message}")
    assert "Traceback" not in run.stderr and "mha_fwd_kvcache_mla" not in run.stderr


def _model_module():
    import importlib.util

    spec = importlib.util.spec_from_file_location("model_decode", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("heads, fp8", [(16, False), (16, True), (64, True)],
                         ids=["bf16 cache", "fp8 cache", "fp8 cache, 64 rows"])
def test_the_line_through_the_traced_tiles_holds_for_a_4k_sequence(heads, fp8):
    import torch

    from zarn_emulator import chip

    m = _model_module()
    shares = [chip.fair_share(1, 128), chip.L2_BYTES_PER_CLOCK]
    clocks = {b: m.emulated_tile(b, 1, heads, torch.bfloat16, False, 64, fp8, shares)[0]["cycles"]
              for b in (m.SHORT_BLOCKS, m.LONG_BLOCKS, 64)}
    per_block = (clocks[m.LONG_BLOCKS] - clocks[m.SHORT_BLOCKS]) / (m.LONG_BLOCKS - m.SHORT_BLOCKS)
    predicted = clocks[m.SHORT_BLOCKS] + (64 - m.SHORT_BLOCKS) * per_block
    # A pipeline still filling in the traced runs would put the line off: the 64-row FP8 kernel's
    # prefetch keeps HBM ahead for its first dozen blocks, and runs of 6 and 14 blocks put it 2.6 %
    # low.
    assert predicted == pytest.approx(clocks[64], rel=0.02)


def test_a_sensitivity_run_slows_the_conversions_and_leaves_the_defaults_behind():
    import torch

    import zarn_emulator
    from zarn_emulator import chip

    m = _model_module()

    def fp8_tile_clocks():
        return m.emulated_tile(m.SHORT_BLOCKS, 1, 16, torch.bfloat16, False, 64, True, chip.fair_share(1, 128))["cycles"]

    default = fp8_tile_clocks()
    with zarn_emulator.model_constants(conversion_interval=8):
        slow = fp8_tile_clocks()
    # The FP8 loader widens every key with conversions, which now take eight clocks each.
    assert slow > default
    assert fp8_tile_clocks() == default
    with pytest.raises(ValueError, match="no settable constant 'clock_ghz'"):
        with zarn_emulator.model_constants(clock_ghz=2.0):
            pass
    with pytest.raises(ValueError, match="conversion_interval = 0.5 is not a value the cycle model takes"):
        with zarn_emulator.model_constants(conversion_interval=0.5):
            pass
    assert fp8_tile_clocks() == default


PEER = "flashinfer-0.2.4"
PEER_EXECUTABLE = SCRIPT.parents[1] / "emulator" / "build" / "flashinfer_0_2_4_test"


@pytest.mark.skipif(not PEER_EXECUTABLE.exists(), reason="cannot fetch flashinfer-python==0.2.4: its kernel is not built")
def test_the_peer_is_predicted_beside_ours_and_pays_for_its_keys():
    short, long = (predict("--peer", PEER, "--batch", "132", "--seqlen", str(n), "--heads", "16") for n in (1024, 2048))
    for r in (short, long):
        assert r[PEER]["ratio"] == pytest.approx(r[PEER]["attention_us"] / r["ours"]["layer_us"])
        assert r["ours"]["attention_us"] < r["ours"]["layer_us"] < r["ours"]["step_us"]
        assert r[PEER]["busiest_cluster_requests"] == 1
    # Twice the keys: more than the fixed part again, at most twice the whole.
    assert 1.3 * short[PEER]["attention_us"] < long[PEER]["attention_us"] < 2 * short[PEER]["attention_us"]
    assert "error" not in short[PEER]  # only the published case has a published figure
