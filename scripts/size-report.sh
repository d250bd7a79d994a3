#!/usr/bin/env bash
# Where the bytes of qvel.exe go. Reads a Windows cross build in which the qvel target is
# built, prints the sections of the program it shipped, then links the same program once
# more without stripping (in a temporary folder; the build is left as it was) to show what
# each library contributes, which runtime archive members came in and for whose sake, the
# largest symbols, and whether any iostream or locale code got in.
# Usage: scripts/size-report.sh BUILD_DIR [ROWS]     (ROWS: length of the long lists, 30)
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 BUILD_DIR [ROWS]" >&2
  exit 2
fi
build=$(realpath "$1")
rows=${2:-30}
cache="$build/CMakeCache.txt"
if [ ! -f "$cache" ]; then
  echo "$build is not a CMake build folder" >&2
  exit 1
fi

# The link step exactly as ninja runs it; its first word names the toolchain.
link=$(ninja -C "$build" -t commands launcher/qvel.exe | tail -n 1)
link=${link#: && }
link=${link%% && cd *}
prefix=$(basename "${link%% *}" | sed -n 's/^\(.*-w64-mingw32-\).*/\1/p')
if [ -z "$prefix" ]; then
  echo "$build is not a mingw-w64 cross build" >&2
  exit 1
fi
shipped="$(sed -n 's/^QVEL_DIST_DIR:[A-Z]*=//p' "$cache")/qvel.exe"
[ -f "$shipped" ] || shipped="$build/launcher/qvel.exe"
if [ ! -f "$shipped" ]; then
  echo "no qvel.exe in $build: build the qvel target first" >&2
  exit 1
fi

echo "== $shipped"
"${prefix}objdump" -h "$shipped" | awk -v total="$(stat -c %s "$shipped")" '
  BEGIN { printf "  %-10s %9d bytes %8.1f KiB\n", "file", total, total / 1024 }
  $1 ~ /^[0-9]+$/ { size = 0; hex = tolower($3)
    for (i = 1; i <= length(hex); i++) size = size * 16 + index("0123456789abcdef", substr(hex, i, 1)) - 1
    printf "  %-10s %9d bytes %8.1f KiB\n", $2, size, size / 1024 }'

# The same link again, minus the stripping, the import library and the copy to dist.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
link=$(sed -e 's/ -s / /g' -e 's/ -Wl,--out-implib,[^ ]*//' \
           -e "s| -o launcher/qvel.exe | -o $work/qvel.exe -Wl,-Map=$work/qvel.map |" <<<"$link")
(cd "$build" && eval "$link")
"${prefix}nm" -C --size-sort -S "$work/qvel.exe" >"$work/symbols.txt"

/usr/bin/python3 -B - "$work/qvel.map" "$work/symbols.txt" "$rows" <<'EOF'
import collections
import re
import sys

map_path, symbols_path, rows = sys.argv[1], sys.argv[2], int(sys.argv[3])
text = open(map_path).read()


def short(path):
    # The toolchain's own archives by name only; ours relative to the build folder.
    return re.sub(r'^/usr/\S*/', '', path)


def origin(path):
    return re.sub(r'\(.*\)$', '', short(path))


# Runtime archive members: which came in, and what asked for them.
pulled = []
listing = text[text.index('Archive member included'):text.index('Linker script and memory map')]
lines = listing.splitlines()[1:]
for index, line in enumerate(lines):
    if not line or line[0].isspace():
        continue
    parts = line.split(None, 1)
    reason = parts[1] if len(parts) > 1 else lines[index + 1].strip()
    pulled.append((short(parts[0]), short(reason)))

# Bytes each input file adds to each output section (debug sections aside).
sizes = collections.Counter()
section = None
pending = False
for line in text[text.index('Linker script and memory map'):].splitlines():
    top = re.match(r'^(\.\S+)', line)
    if top:
        section = top.group(1)
        continue
    if re.match(r'^ \.\S+$', line):
        pending = True
        continue
    entry = re.match(r'^ (?:\.\S+)?\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(\S.*)$', line)
    if entry and section and not section.startswith('.debug') and (pending or line.startswith(' .')):
        sizes[(section, origin(entry.group(2)))] += int(entry.group(1), 16)
    pending = False

print('\n== bytes by origin (unstripped link; sections summed over their input files)')
by_origin = collections.Counter()
for (section, name), size in sizes.items():
    by_origin[name] += size
for name, size in by_origin.most_common(rows):
    detail = ', '.join(f'{s} {n}' for (s, o), n in sorted(sizes.items(), key=lambda x: -x[1]) if o == name)
    print(f'  {size:8d}  {name}  ({detail})')

print('\n== runtime archive members linked, and the reference that brought each in')
runtime = re.compile(r'^lib(stdc\+\+|supc\+\+|gcc|gcc_eh|pthread|winpthread|mingwex)\.a\(')
for member, reason in pulled:
    if runtime.match(member):
        print(f'  {member}  <=  {reason[:150]}')

symbols = []
for line in open(symbols_path):
    parts = line.rstrip('\n').split(' ', 3)
    if len(parts) == 4 and parts[2] not in 'Nn' and not parts[3].startswith('.'):
        symbols.append((int(parts[1], 16), parts[3]))
symbols.sort(reverse=True)
print(f'\n== largest {rows} symbols')
for size, name in symbols[:rows]:
    print(f'  {size:7d}  {name[:160]}')

print('\n== iostream and locale code')
unwanted = re.compile(r'std::(ios_base|locale|basic_[io]?stream|basic_(i|o)?fstream|basic_streambuf|ctype<|num_put|num_get)')
found = sorted({name for _, name in symbols if unwanted.search(name)})
print('  none' if not found else '\n'.join(f'  {name[:160]}' for name in found[:rows]))
EOF
