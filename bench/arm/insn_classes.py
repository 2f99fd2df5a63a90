#!/usr/bin/env python3
"""The guest instructions of a qemu-arm run by class, function by function.

    insn_classes.py PROGRAM BLOCKS CALLS [ROWS]

BLOCKS and CALLS are the files of bench/arm/insn_count_plugin.c, as for
block_profile.py. Every translated block is read back from PROGRAM's
disassembly at its link-time address (its length is a count of
instructions), each instruction is put in one class, and the classes are
added up per function of the pipeline, per frame (the frames are the
ProcessFrame calls):
  VFP double    scalar double-precision arithmetic (.f64, not a conversion)
  VFP single    scalar single-precision arithmetic (.f32 on s registers)
  conversions   vcvt of any kind
  NEON float    .f32 on d or q registers
  NEON integer  every other NEON data instruction (masks, shuffles, moves)
  loads/stores  core and VFP/NEON memory access, push and pop
  branches      b, bl, bx, blx, cbz, cbnz, tbb, tbh and pops into pc
  other         the integer instructions left (addresses, counters, moves)
"""
import bisect
import collections
import re
import subprocess
import sys

from block_profile import pipeline_blocks

CLASSES = ["VFP double", "VFP single", "conversions", "NEON float", "NEON integer", "loads/stores",
           "branches", "other"]
CONDITION = r"(eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?"
BRANCH = re.compile(r"^(b|bl|blx|bx)" + CONDITION + r"(\.[nw])?$|^(cbz|cbnz|tbb|tbh)")
MEMORY = re.compile(r"^(ldr|str|ldm|stm|push|pop|vldr|vstr|vld|vst|vpush|vpop|vldm|vstm|pld)")


def classify(mnemonic, operands):
    if (mnemonic.startswith("pop") or mnemonic.startswith("ldm")) and "pc" in operands:
        return "branches"
    if BRANCH.match(mnemonic):
        return "branches"
    if MEMORY.match(mnemonic):
        return "loads/stores"
    if not mnemonic.startswith("v"):
        return "other"
    if mnemonic.startswith("vcvt"):
        return "conversions"
    first = operands.split(",")[0].strip()
    if ".f64" in mnemonic:
        return "VFP double"
    if ".f32" in mnemonic:
        return "VFP single" if first.startswith("s") else "NEON float"
    if mnemonic.startswith(("vmrs", "vmsr")) or first.startswith("s") or re.search(r"\bs\d+\b", operands):
        return "VFP single"
    return "NEON integer"


def disassembly(program):
    """Sorted addresses and the class of the instruction at each."""
    listing = subprocess.run(["arm-linux-gnueabihf-objdump", "-d", "--no-show-raw-insn", program],
                             capture_output=True, text=True, check=True).stdout
    line_re = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
    entries = []
    for line in listing.splitlines():
        m = line_re.match(line)
        if m is None or m.group(2).startswith((".", "<")):
            continue
        operands = m.group(3).split(";")[0].split("@")[0]
        entries.append((int(m.group(1), 16), classify(m.group(2), operands)))
    entries.sort()
    return [e[0] for e in entries], [e[1] for e in entries]


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__.strip().splitlines()[2].strip())
    program, blocks, calls = sys.argv[1:4]
    rows = int(sys.argv[4]) if len(sys.argv) == 5 else 12
    addresses, kinds = disassembly(program)
    per_function = collections.defaultdict(collections.Counter)
    for name, address, length, count in pipeline_blocks(program, blocks):
        name = name[:name.find("(")] if "(" in name else name
        at = bisect.bisect_left(addresses, address)
        for k in range(at, min(at + length, len(kinds))):
            per_function[name][kinds[k]] += count
    frames = len([line for line in open(calls) if line.strip()])
    total = collections.Counter()
    for counter in per_function.values():
        total.update(counter)
    print("| function | " + " | ".join(CLASSES) + " | all |")
    print("|---|" + "---|" * (len(CLASSES) + 1))
    ranked = sorted(per_function.items(), key=lambda item: -sum(item[1].values()))
    for name, counter in [("all of the pipeline", total)] + ranked[:rows]:
        cells = [f"{counter[c] // frames:,}" for c in CLASSES]
        print(f"| `{name}` | " + " | ".join(cells) + f" | {sum(counter.values()) // frames:,} |")


if __name__ == "__main__":
    main()
