#!/usr/bin/env python3
"""Where the guest instructions of a qemu-arm run go, function by function.

    block_profile.py PROGRAM BLOCKS CALLS [ROWS]

BLOCKS is the block file of bench/arm/insn_count_plugin.c (blocks=FILE): the
link-time address, length and run count of every translated block. CALLS is
its calls file: the instructions of every ProcessFrame call. Each block is
charged to the function of PROGRAM whose symbol covers its address. Only the
pipeline's own functions are listed (the scene generator, the tool around it
and the C library are left out), as a share of all ProcessFrame calls
together; the C library's copies and clears that the pipeline calls are
counted in the line "outside the program".
"""
import bisect
import collections
import subprocess
import sys


def functions(program):
    listing = subprocess.run(["arm-linux-gnueabihf-nm", "-C", "-n", "-S", program],
                             capture_output=True, text=True, check=True).stdout
    symbols = []
    for line in listing.splitlines():
        parts = line.split(None, 3)
        if len(parts) == 4 and parts[2] in "tTwW":
            symbols.append((int(parts[0], 16) & ~1, int(parts[1], 16), parts[3]))
    symbols.sort()
    return symbols


def pipeline_function(name):
    """The function's name from its namespace on (a template's demangled name
    starts with its return type), or None when it is not the pipeline's."""
    name = name.replace("(anonymous namespace)::", "")
    # The NEON loops written in assembler (src/kernels/neon/*.S) are the
    # pipeline's too: upflow_neon_<family>_<step>.
    if name.startswith("upflow_neon_"):
        return "upflow::" + name
    at = name.find("upflow::")
    if at < 0 or "(" in name[:at]:
        return None
    name = name[at:]
    if name.startswith(("upflow::scene::", "upflow::tools::")):
        return None
    return name


def pipeline_blocks(program, blocks):
    """(function, address, length, count) for every block of BLOCKS that lies
    in one of the pipeline's own functions of PROGRAM."""
    symbols = functions(program)
    starts = [s[0] for s in symbols]
    for line in open(blocks):
        address, length, count = line.split()
        address, length, count = int(address, 16), int(length), int(count)
        i = bisect.bisect_right(starts, address) - 1
        if i < 0 or address >= symbols[i][0] + max(symbols[i][1], 1):
            continue
        name = pipeline_function(symbols[i][2])
        if name is not None:
            yield name, address, length, count


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__.strip().splitlines()[2].strip())
    program, blocks, calls = sys.argv[1:4]
    rows = int(sys.argv[4]) if len(sys.argv) == 5 else 15
    symbols = functions(program)
    starts = [s[0] for s in symbols]
    per_function = collections.Counter()
    for line in open(blocks):
        address, length, count = line.split()
        address = int(address, 16)
        i = bisect.bisect_right(starts, address) - 1
        name = "outside the program"
        if i >= 0 and address < symbols[i][0] + max(symbols[i][1], 1):
            name = symbols[i][2]
        per_function[name] += int(length) * int(count)
    frames = [int(line) for line in open(calls) if line.strip()]
    total = sum(frames)
    print("| function | instructions per frame | share of ProcessFrame |")
    print("|---|---|---|")
    listed = 0
    for name, count in per_function.most_common():
        short = pipeline_function(name)
        if short is None:
            continue
        # The signature goes; a template's arguments stay, they name the set.
        short = short[:short.find("(")] if "(" in short else short
        print(f"| `{short}` | {count // len(frames):,} | {100 * count / total:.1f} % |")
        listed += 1
        if listed == rows:
            break


if __name__ == "__main__":
    main()
