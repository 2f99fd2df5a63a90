#!/usr/bin/env python3
"""The camera's instructions per kernel family against the floor of their
arithmetic, per frame.

    floor_table.py PROGRAM BLOCKS CALLS CENSUS

BLOCKS and CALLS are the files of bench/arm/insn_count_plugin.c, as for
block_profile.py; CENSUS is what kernel_census printed for the same frames
(calls, elements and floor per family and per frame). Every function of the
pipeline whose name is one of a kernel family's (its reference, its twins
and the helpers they share, see FAMILIES) is charged to that family, so a
twin that falls back to its reference still counts as the family's cost.
The pipeline's other functions (the driver, segmentation, tracking) are
shown apart, as is what ProcessFrame spends outside the pipeline's own
functions (the C library's copies and clears it calls). Per frame means
over every frame of the run, as block_profile.py's.

Two tables: the floor beside the measured instructions and their multiple,
then the measured instructions of each family by class (insn_classes.py).
"""
import bisect
import collections
import re
import sys

from block_profile import pipeline_blocks
from insn_classes import CLASSES, disassembly

# Family, and the names of its functions: the reference, the twins of every
# set and the shared helpers, by the function's own name (namespaces dropped,
# template arguments kept).
FAMILIES = [
    ("blur row", r"BlurRow"),
    ("blur column", r"BlurColumn"),
    ("resize row", r"ResizeRow"),
    ("resize flow row", r"ResizeFlowRow"),
    ("expansion row", r"ExpansionRow|ExpansionPixel|ExpansionParts|ExpansionCoefficients|ExpansionColumnMoments|RepeatEdgeMoments|upflow_neon_expansion_"),
    ("matrix row", r"MatrixRow|upflow_neon_matrix_row_"),
    ("flow rows", r"FlowRows|SolvePixel|upflow_neon_flow_rows_"),
    ("difference row", r"DifferenceRow|ChangedWord|ChangedLanes|ChangedByte"),
    ("majority row", r"MajorityRow|WindowRow\w*<[^,]+, true"),
    ("dilate row", r"DilateRow|WindowRow\w*<[^,]+, false"),
    ("first set", r"FirstSet"),
    ("clear floats", r"ClearFloats"),
    ("copy bytes", r"CopyBytes"),
]
FAMILY_PATTERNS = [(name, re.compile(r"^(" + pattern + r")")) for name, pattern in FAMILIES]
OTHER = "the pipeline's other functions"


def own_name(name):
    """The function's name without its namespaces or its signature."""
    name = name[:name.find("(")] if "(" in name else name
    template = name.find("<")
    head = name if template < 0 else name[:template]
    return name[head.rfind("::") + 2:] if "::" in head else name


def family_of(name):
    own = own_name(name)
    for family, pattern in FAMILY_PATTERNS:
        if pattern.match(own):
            return family
    return None


def read_census(path):
    """The families' lines of a kernel_census output, and its frame count."""
    census = {}
    frames = None
    with open(path) as lines:
        for line in lines:
            heading = re.match(r"# kernel census of (\d+) frames", line)
            if heading:
                frames = int(heading.group(1))
                continue
            if line.startswith("family\t"):
                continue
            cells = line.rstrip("\n").split("\t")
            if len(cells) != 8:
                sys.exit(f"floor_table.py: {path}: not a kernel_census line: {line.strip()!r}")
            calls, elements, single, double, conversions, bytes_, floor = map(float, cells[1:])
            census[cells[0]] = dict(calls=calls, elements=elements, single=single, double=double,
                                    conversions=conversions, bytes=bytes_, floor=floor)
    missing = [name for name, _ in FAMILIES if name not in census]
    if missing or frames is None:
        sys.exit(f"floor_table.py: {path}: no line for {', '.join(missing) or 'the frame count'}")
    return census, frames


def grouped(value):
    return f"{round(value):,}"


def multiple(measured, floor):
    return f"{measured / floor:.1f} ×" if floor >= 1 else "–"


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__.strip().splitlines()[2].strip())
    program, blocks, calls, census_path = sys.argv[1:5]
    census, census_frames = read_census(census_path)
    addresses, kinds = disassembly(program)
    classes = collections.defaultdict(collections.Counter)
    others = collections.Counter()
    for name, address, length, count in pipeline_blocks(program, blocks):
        group = family_of(name) or OTHER
        if group == OTHER:
            others[own_name(name)] += length * count
        at = bisect.bisect_left(addresses, address)
        for k in range(at, min(at + length, len(kinds))):
            classes[group][kinds[k]] += count
    frame_counts = [int(line) for line in open(calls) if line.strip()]
    frames = len(frame_counts)
    if frames != census_frames:
        sys.exit(f"floor_table.py: {calls} counts {frames} frames, {census_path} {census_frames}: "
                 "not the same run")
    measured = {group: sum(counter.values()) / frames for group, counter in classes.items()}
    whole = sum(frame_counts) / frames

    print("| kernel family | calls | elements | single / 4 | double | conversions | bytes / 16 | floor "
          "| measured | measured / floor |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    kernels_floor = 0.0
    kernels_measured = 0.0
    for family, _ in FAMILIES:
        c = census[family]
        m = measured.get(family, 0.0)
        if c["calls"] == 0 and m == 0:
            continue
        kernels_floor += c["floor"]
        kernels_measured += m
        print(f"| {family} | {grouped(c['calls'])} | {grouped(c['elements'])} | {grouped(c['single'] / 4)} "
              f"| {grouped(c['double'])} | {grouped(c['conversions'])} | {grouped(c['bytes'] / 16)} "
              f"| {grouped(c['floor'])} | {grouped(m)} | {multiple(m, c['floor'])} |")
    print(f"| all kernels | | | | | | | {grouped(kernels_floor)} | {grouped(kernels_measured)} "
          f"| {multiple(kernels_measured, kernels_floor)} |")
    heaviest = ", ".join(f"`{name}` {grouped(count / frames)}" for name, count in others.most_common(4))
    other = measured.get(OTHER, 0.0)
    print(f"| {OTHER}, no floor (heaviest: {heaviest}) | | | | | | | | {grouped(other)} | |")
    print(f"| ProcessFrame outside the pipeline's functions (the C library it calls) | | | | | | | "
          f"| {grouped(whole - kernels_measured - other)} | |")
    print(f"| whole frame | | | | | | | {grouped(kernels_floor)} | {grouped(whole)} "
          f"| {multiple(whole, kernels_floor)} |")
    print()
    print("Elements are the pixels a family writes (first set: the bytes it looks at; clear floats and copy "
          "bytes: their floats and bytes, which have no arithmetic). The floor's parts are in instructions: "
          "single-precision operations four to one, double operations and conversions to and from double "
          "one each, integer byte operations sixteen to one.")

    print()
    print("The same instructions by class (bench/arm/insn_classes.py), per frame:")
    print()
    print("| kernel family | " + " | ".join(CLASSES) + " | all |")
    print("|---|" + "---|" * (len(CLASSES) + 1))
    for group in [name for name, _ in FAMILIES] + [OTHER]:
        counter = classes.get(group)
        if not counter:
            continue
        cells = [grouped(counter[c] / frames) for c in CLASSES]
        print(f"| {group} | " + " | ".join(cells) + f" | {grouped(sum(counter.values()) / frames)} |")


if __name__ == "__main__":
    main()
