"""The chip layer of the cycle model (zarn_emulator.chip): HBM shared by the SMs streaming at each
moment, the L2 ceiling of one SM, waves of thread blocks when a launch has more than the SMs, and
the placement of small blocks."""

import pytest

from zarn_emulator import chip

BYTES = 73728.0  # one key block of bf16 keys


def bandwidth_bound(fastest=1.0):
    """A kind whose key block takes exactly its bytes at the share it gets."""
    fair = chip.fair_share(1, chip.MULTIPROCESSORS)
    return chip.Streaming_kind(fixed=0.0, per_unit_fair=BYTES / fair, per_unit_fastest=fastest, fair=fair,
                               bytes_per_unit=BYTES)


def test_the_groups_left_streaming_share_the_bandwidth_of_those_done():
    half = chip.MULTIPROCESSORS // 2
    groups = [[10]] * half + [[20]] * half
    together = chip.fair_share(1, chip.MULTIPROCESSORS)
    alone = chip.fair_share(1, half)
    assert alone == pytest.approx(2 * together)
    expected = 10 * BYTES / together + 10 * BYTES / alone
    assert chip.streaming_launch_clocks(groups, 1, bandwidth_bound()) == pytest.approx(expected)


def test_one_sm_streams_no_faster_than_its_l2_share():
    assert chip.streaming_launch_clocks([[10]], 1, bandwidth_bound()) == pytest.approx(10 * BYTES / chip.L2_BYTES_PER_CLOCK)


def test_a_block_is_never_faster_than_its_fastest_replay():
    assert chip.streaming_launch_clocks([[10]], 1, bandwidth_bound(fastest=5000.0)) == pytest.approx(50000.0)


def test_exposed_latency_of_the_fair_replay_stays_when_the_share_grows():
    fair = chip.fair_share(1, chip.MULTIPROCESSORS)
    kind = chip.Streaming_kind(fixed=0.0, per_unit_fair=BYTES / fair + 300, per_unit_fastest=1.0, fair=fair,
                               bytes_per_unit=BYTES)
    assert kind.per_unit(2 * fair) == pytest.approx(BYTES / (2 * fair) + 300)


@pytest.mark.parametrize("groups, group_size, waves", [(132, 1, 1), (133, 1, 2), (66, 2, 1), (67, 2, 2), (45, 3, 2)])
def test_groups_beyond_the_sms_wait_for_a_wave(groups, group_size, waves):
    kind = chip.Streaming_kind(fixed=1000.0, per_unit_fair=1.0, per_unit_fastest=1.0, fair=1.0, bytes_per_unit=0.0)
    assert chip.streaming_launch_clocks([[0]] * groups, group_size, kind) == pytest.approx(waves * 1000.0)


def test_a_group_larger_than_the_chip_is_refused():
    kind = chip.Streaming_kind(fixed=1.0, per_unit_fair=1.0, per_unit_fastest=1.0, fair=1.0, bytes_per_unit=0.0)
    with pytest.raises(ValueError, match="does not fit"):
        chip.streaming_launch_clocks([[1]], chip.MULTIPROCESSORS + 1, kind)


@pytest.mark.parametrize("blocks, clocks", [(132 * 16, 100.0), (132 * 32, 200.0), (5, 100.0)])
def test_small_blocks_run_sixteen_at_once_per_sm(blocks, clocks):
    assert chip.small_blocks_launch_clocks([100.0] * blocks, 0.0) == pytest.approx(clocks)


def test_small_blocks_are_never_faster_than_their_bytes():
    assert chip.small_blocks_launch_clocks([1.0], 1e6) == pytest.approx(1e6 / chip.HBM_BYTES_PER_CLOCK)


def test_a_piece_of_a_split_row_adds_the_clocks_of_its_partials():
    kind = chip.Streaming_kind(fixed=1000.0, per_unit_fair=10.0, per_unit_fastest=10.0, fair=1.0, bytes_per_unit=0.0,
                               split_fixed=250.0)
    unsplit = chip.streaming_launch_clocks([[(20, False), (30, False)]], 1, kind)
    assert unsplit == pytest.approx(2 * 1000.0 + 50 * 10.0)
    assert chip.streaming_launch_clocks([[(20, True), (30, False)]], 1, kind) == pytest.approx(unsplit + 250.0)
    assert chip.streaming_launch_clocks([[20, 30]], 1, kind) == pytest.approx(unsplit)  # units alone: unsplit


def test_groups_of_many_sms_share_the_whole_l2():
    # Four SMs a group read the same bytes: HBM gives each group its share once, L2 gives all of
    # the groups' SMs their bytes, up to the whole L2's bandwidth.
    groups = chip.MULTIPROCESSORS // 4
    low, high = chip.L2_CHIP_BYTES_PER_CLOCK
    assert chip.HBM_BYTES_PER_CLOCK / groups * chip.MULTIPROCESSORS > high  # the whole L2 binds here
    assert chip.fair_share(4, groups, high) == pytest.approx(high / (groups * 4))
    assert chip.fair_share(4, groups, low) == pytest.approx(low / (groups * 4))
    # One SM a group: HBM binds first, at either end.
    assert chip.fair_share(1, chip.MULTIPROCESSORS, low) == pytest.approx(chip.HBM_BYTES_PER_CLOCK / chip.MULTIPROCESSORS)


@pytest.mark.parametrize("groups, group_size, streaming", [
    ([[3]] * 32 + [[]] * 100, 1, 32),      # a small batch's plan: its empty partitions draw nothing
    ([[3]] * 132, 2, 66),                  # two query tiles a group: half the groups wait for SMs
    ([[3]] * 40 + [[]] * 92, 2, 40),
])
def test_the_fair_replay_streams_at_the_share_the_launch_gives(groups, group_size, streaming):
    assert chip.busiest_streaming_groups(groups, group_size) == streaming
    fair = chip.fair_share(group_size, streaming)
    kind = chip.Streaming_kind(fixed=0.0, per_unit_fair=BYTES / fair, per_unit_fastest=1.0, fair=fair,
                               bytes_per_unit=BYTES)
    # The first wave streams at exactly the replay's share, so its units take the replayed clocks.
    first_wave = [g for g in groups if g][:streaming]
    assert chip.streaming_launch_clocks(first_wave, group_size, kind) == pytest.approx(3 * kind.per_unit_fair)
