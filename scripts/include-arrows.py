#!/usr/bin/python3
"""Lists every include in src/ and tools/ that does not point down.

Each folder stands on a floor; a file may include files of its own folder and
of lower floors only (within a folder, arrows go as the folder's own needs
say). Prints one line per include that goes up or sideways
(to another folder on the same floor) and exits 1 if there is any; prints
nothing and exits 0 when every arrow points down.

  scripts/include-arrows.py          the tree this script is in
  scripts/include-arrows.py ROOT     another tree

The floors, lowest first. In src/, the row kernels and their table
(kernels/) stand between common/ and the stages: a stage calls through the
table, and the table includes the kernels, never a stage. In tools/, a
program's main (*_main.cpp) stands on top of everything, whatever its folder.
"""

import pathlib
import re
import sys

SRC_FLOORS = [["common"], ["kernels"], ["segmentation", "flow", "tracking"], ["pipeline"], ["exchange"]]
TOOLS_FLOORS = [["base", "resolve"], ["scene", "segment"], ["input"], ["output"], ["web"], ["run"], ["onvif"], ["replay"],
                ["studio"], ["feed", "watch"], ["soak", "fuzz"], ["programs"]]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_0-9]+)/([^"]+)"')


def floors(table, base):
    return {folder: base + level for level, folders in enumerate(table) for folder in folders}


SRC = floors(SRC_FLOORS, 0)
TOOLS = floors(TOOLS_FLOORS, len(SRC_FLOORS))


def place(tree, folder, name):
    """(floor, room) of a file: its folder's floor, or the top for a program's main."""
    if tree == "src":
        return SRC.get(folder), folder
    room = "programs" if name.endswith("_main.cpp") else folder
    return TOOLS.get(room), room


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    problems = []
    for tree in ("src", "tools"):
        for path in sorted((root / tree).rglob("*")):
            if path.suffix not in (".h", ".cpp", ".c") or not path.is_file():
                continue
            relative = path.relative_to(root / tree)
            if len(relative.parts) < 2:
                continue
            here, room = place(tree, relative.parts[0], path.name)
            if here is None:
                problems.append(f"{tree}/{relative}: its folder has no floor in scripts/include-arrows.py")
                continue
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                folder, name = match.groups()
                # A tool includes its own tree's folders first, then src/'s.
                if tree == "tools" and folder in TOOLS or folder in TOOLS and folder not in SRC:
                    there, other = place("tools", folder, name)
                elif folder in SRC:
                    there, other = place("src", folder, name)
                    if tree == "tools":
                        continue  # the pipeline is below every tool
                else:
                    problems.append(f"{tree}/{relative}:{number}: includes {folder}/{name}, a folder with no floor")
                    continue
                if other == room or (folder == relative.parts[0] and (tree == "src") == (folder in SRC)):
                    continue  # within a folder, arrows go as the folder needs
                if there > here:
                    problems.append(f"{tree}/{relative}:{number}: includes {folder}/{name}, a floor up")
                elif there == here:
                    problems.append(f"{tree}/{relative}:{number}: includes {folder}/{name}, beside it")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
