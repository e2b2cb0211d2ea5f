#!/usr/bin/env bash
# Whole backup runs side by side with the peers, on a generated tree (run by hand, never a test):
#   1. initial full copy:            engine vs cp -a
#   2. incremental run, no changes:  engine vs rsync -a --delete --backup --backup-dir=...
#   3. 1 % changed, 1 % deleted, 1 % added: engine vs rsync (and rclone sync with --backup-dir)
#   4. peak memory of a run per file, beyond the base of a tiny run.
#
# usage: bench/compare_peers.sh BUILD_DIR [FILES] [WORK_DIR]
#   BUILD_DIR  a build folder holding bin/engine_run_bench
#   FILES      number of files in the tree (default 100000)
#   WORK_DIR   scratch folder on the disk to measure (default a fresh folder under /tmp)
set -euo pipefail

BUILD=${1:?usage: compare_peers.sh BUILD_DIR [FILES] [WORK_DIR]}
FILES=${2:-100000}
WORK=${3:-$(mktemp -d /tmp/strandkeep-peers.XXXXXX)}
RUNS=${RUNS:-5}
ENGINE="$BUILD/bin/engine_run_bench"
DAY=2024-05-01
[ -x "$ENGINE" ] || { echo "missing $ENGINE: build the engine_run_bench target first" >&2; exit 1; }
for tool in hyperfine rsync cp; do
    command -v "$tool" >/dev/null || { echo "missing $tool: install it (apt-get install $tool)" >&2; exit 1; }
done
HAVE_RCLONE=$(command -v rclone >/dev/null && echo 1 || echo 0)

SRC="$WORK/src"          # the tree as first backed up
SRC2="$WORK/src-changed" # the same with 1 % changed, deleted and added
OURS="$WORK/ours"        # our destination (designated)
BASE_OURS="$WORK/ours-synced"
RSYNC="$WORK/rsync"
BASE_RSYNC="$WORK/rsync-synced"
CP="$WORK/cp"
RCLONE="$WORK/rclone"
mkdir -p "$WORK"
echo "work folder: $WORK, files: $FILES, runs: $RUNS"

if [ ! -d "$SRC" ]; then
    "$ENGINE" generate "$SRC" "$FILES" 100
fi
if [ ! -d "$SRC2" ]; then
    cp -a "$SRC" "$SRC2"
    # Every 100th file changed (content and size), every 100th (offset 1) deleted, and as many new.
    python3 - "$SRC2" "$FILES" <<'PY'
import os, sys
root, files = sys.argv[1], int(sys.argv[2])
for i in range(files):
    path = os.path.join(root, f"d{i // 100}", f"file-{i}.txt")
    if i % 100 == 0:
        with open(path, "a") as f:
            f.write("changed\n")
    elif i % 100 == 1:
        os.remove(path)
for i in range(files // 100):
    folder = os.path.join(root, f"new{i // 100}")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"added-{i}.txt"), "w") as f:
        f.write(f"added {i}\n")
PY
fi

fresh_ours() { rm -rf "$OURS"; "$ENGINE" designate "$OURS"; }
sync_cache() { sync; }

echo
echo "== 1. initial full copy: engine vs cp -a"
hyperfine --runs "$RUNS" --export-json "$WORK/full.json" \
    --prepare "rm -rf '$CP'; rm -rf '$OURS' && '$ENGINE' designate '$OURS'; sync" \
    -n "cp -a" "mkdir -p '$CP' && cp -a '$SRC' '$CP/data'" \
    -n "engine" "'$ENGINE' run '$SRC' '$OURS' $DAY"

# Synced states that every later run starts from.
fresh_ours
"$ENGINE" run "$SRC" "$OURS" $DAY 2>/dev/null
rm -rf "$BASE_OURS"; cp -a "$OURS" "$BASE_OURS"
rm -rf "$RSYNC"; mkdir -p "$RSYNC/data"
rsync -a --delete --backup --backup-dir="$RSYNC/_archive/$DAY/data" "$SRC/" "$RSYNC/data/"
rm -rf "$BASE_RSYNC"; cp -a "$RSYNC" "$BASE_RSYNC"

echo
echo "== 2. incremental run with nothing to do: engine vs rsync"
sync  # the copies above must not be written back while this is timed
hyperfine --runs "$RUNS" --warmup 1 --export-json "$WORK/noop.json" \
    -n "rsync" "rsync -a --delete --backup --backup-dir='$RSYNC/_archive/$DAY/data' '$SRC/' '$RSYNC/data/'" \
    -n "engine" "'$ENGINE' run '$SRC' '$OURS' $DAY"

echo
echo "== 3. 1 % changed, 1 % deleted, 1 % added: engine vs rsync"
PEERS=(-n "rsync" "rsync -a --delete --backup --backup-dir='$RSYNC/_archive/$DAY/data' '$SRC2/' '$RSYNC/data/'"
       -n "engine" "'$ENGINE' run '$SRC2' '$OURS' $DAY")
hyperfine --runs "$RUNS" --export-json "$WORK/change.json" \
    --prepare "rm -rf '$RSYNC' '$OURS' && cp -a '$BASE_RSYNC' '$RSYNC' && cp -a '$BASE_OURS' '$OURS' && sync" \
    "${PEERS[@]}"
if [ "$HAVE_RCLONE" = 1 ]; then
    rm -rf "$RCLONE"; mkdir -p "$RCLONE"; cp -a "$BASE_RSYNC" "$RCLONE/synced"
    hyperfine --runs "$RUNS" --export-json "$WORK/change-rclone.json" \
        --prepare "rm -rf '$RCLONE/dst' && cp -a '$RCLONE/synced' '$RCLONE/dst' && sync" \
        -n "rclone sync" "rclone sync '$SRC2' '$RCLONE/dst/data' --backup-dir '$RCLONE/dst/_archive/$DAY/data' --links"
fi

echo
echo "== 4. peak memory"
TINY="$WORK/tiny-src"; TINY_DST="$WORK/tiny-dst"
rm -rf "$TINY" "$TINY_DST"; "$ENGINE" generate "$TINY" 10 10; "$ENGINE" designate "$TINY_DST"
base_kib=$("$ENGINE" run "$TINY" "$TINY_DST" $DAY 2>&1 | sed -n 's/^peak_rss_kib=//p')
fresh_ours
full_kib=$("$ENGINE" run "$SRC" "$OURS" $DAY 2>&1 | sed -n 's/^peak_rss_kib=//p')
noop_kib=$("$ENGINE" run "$SRC" "$OURS" $DAY 2>&1 | sed -n 's/^peak_rss_kib=//p')
echo "base run: ${base_kib} KiB; full copy: ${full_kib} KiB; no-op run: ${noop_kib} KiB"
python3 - "$WORK" "$FILES" "$base_kib" "$full_kib" "$noop_kib" <<'PY'
import json, os, sys
work, files, base, full, noop = sys.argv[1], int(sys.argv[2]), *map(int, sys.argv[3:6])
def means(name):
    data = json.load(open(os.path.join(work, name)))["results"]
    return {r["command"]: (r["median"], r["mean"]) for r in data}
full_t, noop_t, change_t = means("full.json"), means("noop.json"), means("change.json")
print()
print(f"full copy   engine/cp -a  = {full_t['engine'][0] / full_t['cp -a'][0]:.2f}x (bar 1.10x)  medians {full_t['engine'][0]:.3f}s vs {full_t['cp -a'][0]:.3f}s")
print(f"no-op run   engine/rsync  = {noop_t['engine'][0] / noop_t['rsync'][0]:.2f}x (bar 0.35x)  medians {noop_t['engine'][0]:.3f}s vs {noop_t['rsync'][0]:.3f}s")
print(f"1% changes  engine/rsync  = {change_t['engine'][0] / change_t['rsync'][0]:.2f}x (bar 0.50x)  medians {change_t['engine'][0]:.3f}s vs {change_t['rsync'][0]:.3f}s")
if os.path.exists(os.path.join(work, "change-rclone.json")):
    r = means("change-rclone.json")["rclone sync"][0]
    print(f"1% changes  rclone sync median {r:.3f}s")
peak = max(full, noop)
print(f"peak memory beyond base: {(peak - base) * 1024 / files:.0f} bytes per file (bar 160)")
PY
