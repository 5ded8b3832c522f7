"""The chip around the cycle model of one SM (emulator/timing): thread blocks placed on the SMs
in launch order as the hardware places them, HBM shared by the SMs that stream at each moment, L2
merging the reads of thread blocks that read the same keys at once, and kernel launches.
Predictions, not measurements.

A kind of thread block is known from replays of one traced block (``Streaming_kind``): clocks of
its fixed part, and clocks per unit of streamed work at the fair HBM share and at the L2 ceiling.
Everything here is derived from those and the constants below; the assumptions are in the README.
"""

from dataclasses import dataclass

from zarn_emulator import chip_constant

# The chip's figures, as the SM model sets them (emulator/timing/sm_model.h).
CLOCK_HZ = chip_constant("clock_ghz") * 1e9
MULTIPROCESSORS = int(chip_constant("multiprocessors"))
HBM_BYTES_PER_S = chip_constant("hbm_bytes_per_second")
HBM_BYTES_PER_CLOCK = HBM_BYTES_PER_S / CLOCK_HZ
L2_BYTES_PER_CLOCK = chip_constant("l2_bytes_per_clock")
LAUNCH_CLOCKS = 5500              # one kernel launch [C, FlashGPU-Sim]
# The whole L2's bandwidth, the two ends of its bracket (low, high: the model's default).
L2_CHIP_BYTES_PER_CLOCK = tuple(chip_constant(f"l2_chip_bytes_per_clock_{end}") for end in ("low", "high"))
RESIDENT_SMALL_BLOCKS = 16        # 128-thread blocks with little shared memory per SM: 2048 threads


def fair_share(group_size: int, streaming_groups: int, l2_chip_bytes_per_clock: float = L2_CHIP_BYTES_PER_CLOCK[1]) -> float:
    """HBM bytes per clock that one SM of a group draws through its bucket when `streaming_groups`
    groups of `group_size` SMs stream at once: the group's share of HBM (its SMs read the same bytes,
    which L2 merges), up to the SM's L2 bandwidth and to its part of the whole L2's, which every SM of
    the streaming groups reads through."""
    groups = max(1, streaming_groups)
    return min(L2_BYTES_PER_CLOCK, HBM_BYTES_PER_CLOCK / groups, l2_chip_bytes_per_clock / (groups * group_size))


def busiest_streaming_groups(groups: list[list], group_size: int, multiprocessors: int = MULTIPROCESSORS) -> int:
    """The most groups of `group_size` SMs that stream at once: those with pieces to run, as many as
    the SMs hold. A plan's empty partitions and the groups waiting for SMs draw no bandwidth."""
    return min(sum(1 for pieces in groups if pieces), multiprocessors // group_size)


@dataclass
class Streaming_kind:
    """A thread block that streams `bytes_per_unit` HBM bytes per unit of work (a key block)."""
    fixed: float            # clocks outside the units, per piece
    per_unit_fair: float    # clocks per unit when every group streams (at `fair`)
    per_unit_fastest: float # clocks per unit at the L2 ceiling
    fair: float             # bytes per clock of the fair replay
    bytes_per_unit: float
    split_fixed: float = 0.0  # clocks a piece of a split row adds to `fixed` (it writes fp32 partials)

    def per_unit(self, share: float) -> float:
        """Clocks per unit at `share` bytes per clock: the bandwidth's time plus what the fair
        replay exposed beyond it (latency the pipeline does not hide), never below the fastest."""
        exposed = self.per_unit_fair - self.bytes_per_unit / self.fair
        return max(self.per_unit_fastest, exposed + self.bytes_per_unit / share)


def streaming_launch_clocks(groups: list[list], group_size: int, kind: Streaming_kind,
                            multiprocessors: int = MULTIPROCESSORS,
                            l2_chip_bytes_per_clock: float = L2_CHIP_BYTES_PER_CLOCK[1]) -> float:
    """Clocks of a launch whose thread blocks come in groups of `group_size` (one block per SM,
    consecutive in launch order, reading the same bytes); group g runs the pieces `groups[g]` in
    order, each its units, or (units, whether it is a piece of a split row). Groups start as SMs free
    up; HBM is shared, at each moment, by the groups streaming then."""
    def segments(piece):
        units, split = (piece, False) if isinstance(piece, (int, float)) else piece
        return ("fixed", kind.fixed + (kind.split_fixed if split else 0.0)), ("units", float(units))

    waiting = list(range(len(groups)))
    running = {}  # group -> [segments left]: ("fixed", clocks) or ("units", units)
    free, t = multiprocessors, 0.0
    while waiting or running:
        while waiting and free >= group_size:
            g = waiting.pop(0)
            free -= group_size
            running[g] = [seg for piece in groups[g] for seg in segments(piece)]
        if not running:
            raise ValueError(f"a group of {group_size} thread blocks does not fit on {multiprocessors} SMs")
        streaming = sum(1 for s in running.values() if s and s[0][0] == "units")
        clocks_per_unit = kind.per_unit(fair_share(group_size, streaming, l2_chip_bytes_per_clock))
        def left(s):
            what, amount = s[0]
            return amount if what == "fixed" else amount * clocks_per_unit
        step = min(left(s) if s else 0.0 for s in running.values())
        t += step
        for g in list(running):
            s = running[g]
            if s:
                what, amount = s[0]
                s[0] = (what, amount - (step if what == "fixed" else step / clocks_per_unit))
                if s[0][1] <= 1e-9:
                    s.pop(0)
            if not s:
                del running[g]
                free += group_size
    return t


def small_blocks_launch_clocks(block_clocks: list[float], bytes_moved: float,
                               multiprocessors: int = MULTIPROCESSORS, resident: int = RESIDENT_SMALL_BLOCKS) -> float:
    """Clocks of a launch of many small thread blocks (clocks of each on its own SM): placed round
    robin, `resident` at once per SM, so an SM takes its blocks' clocks over `resident` but at least
    its longest; never less than the bytes at HBM bandwidth."""
    per_sm = [[] for _ in range(multiprocessors)]
    for i, c in enumerate(block_clocks):
        per_sm[i % multiprocessors].append(c)
    busiest = max((max(max(b), sum(b) / resident) for b in per_sm if b), default=0.0)
    return max(busiest, bytes_moved / HBM_BYTES_PER_CLOCK)


def linear(x0: float, y0: float, x1: float, y1: float):
    """The line through two measured points, as a function."""
    slope = (y1 - y0) / (x1 - x0)
    return lambda x: y0 + slope * (x - x0)


def us(clocks: float) -> float:
    return clocks / CLOCK_HZ * 1e6
