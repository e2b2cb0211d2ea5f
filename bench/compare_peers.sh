#!/usr/bin/env bash
# Whole backup runs side by side with the peers, on a generated tree (run by hand, never a test).
# Our runs are `strandkeep-run backup`: the same run sequence as the tray program's (archive
# prune, plan, prune for space, copy, flush), so a build's figures are what its users get.
#   1. initial full copy:            strandkeep (with its final flush) vs cp -a followed by sync
#   2. incremental run, no changes:  strandkeep vs rsync -a --delete --backup --backup-dir=...
#      and vs the floor: one `find -printf` walk (a stat per entry) of the source and one of the
#      latest copy, run in parallel, which is the least any no-change run has to do
#   3. 1 % changed, 1 % deleted, 1 % added: strandkeep vs rsync (and rclone sync with --backup-dir)
#   4. peak memory of a run per file, beyond the base of a tiny run.
#
# usage: bench/compare_peers.sh BUILD_DIR [FILES] [WORK_DIR]
#   BUILD_DIR  a build folder holding bin/strandkeep-run
#   FILES      number of files in the tree (default 100000)
#   WORK_DIR   scratch folder on the disk to measure (default a fresh folder under /tmp)
# Environment: RUNS (default 5) runs per figure; MEAN_KB (default 4) mean file size of the tree;
# BEFORE_BUILD a build folder of an earlier version, timed in turn with the first copies.
# Trees are made by bench/gen_tree.py; a WORK_DIR that already holds them keeps them, so several
# builds can be measured on the same trees one after the other.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${1:?usage: compare_peers.sh BUILD_DIR [FILES] [WORK_DIR]}
FILES=${2:-100000}
WORK=${3:-$(mktemp -d /tmp/strandkeep-peers.XXXXXX)}
RUNS=${RUNS:-5}
MEAN_KB=${MEAN_KB:-4}
RUNNER="$BUILD/bin/strandkeep-run"
JOB_ID=job-0123456789ab
DAY=2024-05-01
[ -x "$RUNNER" ] || { echo "missing $RUNNER: build the strandkeep-run target first" >&2; exit 1; }
for tool in hyperfine rsync cp python3; do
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
echo "work folder: $WORK, files: $FILES, mean size: $MEAN_KB KiB, runs: $RUNS, build: $BUILD"

if [ ! -d "$SRC" ]; then
    python3 "$HERE/gen_tree.py" "$SRC" "$FILES" "$MEAN_KB" 1
fi
if [ ! -d "$SRC2" ]; then
    cp -a "$SRC" "$SRC2"
    # Every 100th file (in path order) changed in content and size, every 100th (offset 1)
    # deleted, and as many new ones added by the same generator.
    python3 - "$SRC2" <<'PY'
import os, sys
root = sys.argv[1]
files = sorted(os.path.join(folder, name) for folder, _, names in os.walk(root) for name in names)
for i, path in enumerate(files):
    if i % 100 == 0:
        with open(path, "ab") as f:
            f.write(b"changed\n")
    elif i % 100 == 1:
        os.remove(path)
PY
    python3 "$HERE/gen_tree.py" "$SRC2/added" $((FILES / 100)) "$MEAN_KB" 2
fi

# A job file in the settings file's job format: SOURCE backed up into DEST as "data". Removal of
# old versions by age is off, so that every run measures the same work.
job_file() {
    python3 - "$1" "$2" "$3" "$JOB_ID" <<'PY'
import json, sys
out, source, dest, job_id = sys.argv[1:5]
with open(out, "w") as f:
    json.dump({"id": job_id, "name": "Benchmark", "destination": dest, "exclude": [],
               "retention_days": 0, "sources": [{"path": source, "alias": "data"}]}, f)
PY
}
JOB="$WORK/job.json"; JOB2="$WORK/job-changed.json"
job_file "$JOB" "$SRC" "$OURS"
job_file "$JOB2" "$SRC2" "$OURS"
OUR_RUN="'$RUNNER' backup '$JOB' --day $DAY"

designate() { rm -rf "$1" && "$RUNNER" designate "$1" "$JOB_ID" Benchmark 2>/dev/null; }  # log lines on stderr
fresh_ours() { designate "$OURS"; }

# Peak resident memory in KiB of one run of the command given.
peak_kib() {
    python3 - "$@" <<'PY'
import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
PY
}

echo
echo "== 1. initial full copy: strandkeep (its flush included) vs cp -a then sync"
hyperfine --runs "$RUNS" --export-json "$WORK/full.json" \
    --prepare "rm -rf '$CP'; rm -rf '$OURS' && '$RUNNER' designate '$OURS' $JOB_ID Benchmark; sync" \
    -n "cp -a; sync" "mkdir -p '$CP' && cp -a '$SRC' '$CP/data' && sync" \
    -n "strandkeep" "$OUR_RUN"
# The same runs made in turn (ours, cp, [before], ours, cp, ...), each from a flushed, empty
# destination, so that the machine's drift reaches every side: the median of the pair-by-pair
# ratios. BEFORE_BUILD (a build folder of an earlier version) adds that version to each round.
first_copy_pairs() {
    python3 - "$RUNS" "$RUNNER" "$JOB" "$DAY" "$OURS" "$CP" "$SRC" "$JOB_ID" "${BEFORE_BUILD:-}" <<'PY'
import os, shutil, statistics, subprocess, sys, time
runs, runner, job, day, ours, cp, src, job_id, before = sys.argv[1:10]
def fresh():
    for folder in (ours, cp):
        shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(ours)
    subprocess.run([runner, "designate", ours, job_id, "Benchmark"], check=True, capture_output=True)
    os.makedirs(cp)
    os.sync()
def timed(command):
    fresh()
    started = time.monotonic()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - started
sides = {"strandkeep": [runner, "backup", job, "--day", day],
         "cp -a; sync": ["sh", "-c", f"cp -a '{src}' '{cp}/data' && sync"]}
if before:
    sides["before"] = [os.path.join(before, "bin", "strandkeep-run"), "backup", job, "--day", day]
times = {name: [] for name in sides}
for _ in range(int(runs)):
    for name, command in sides.items():
        times[name].append(timed(command))
for name, values in times.items():
    print(f"  {name}: median {statistics.median(values):.2f} s ({', '.join(f'{v:.2f}' for v in values)})")
ratios = [a / b for a, b in zip(times["strandkeep"], times["cp -a; sync"])]
print(f"  strandkeep / (cp -a; sync), pair by pair: median {statistics.median(ratios):.3f}x "
      f"({min(ratios):.2f} to {max(ratios):.2f}, {len(ratios)} pairs; bar 1.00x)")
if before:
    ratios = [a / b for a, b in zip(times["strandkeep"], times["before"])]
    print(f"  strandkeep / before, pair by pair: median {statistics.median(ratios):.3f}x")
PY
}
first_copy_pairs

# Synced states that every later run starts from.
fresh_ours
"$RUNNER" backup "$JOB" --day $DAY >/dev/null 2>&1
rm -rf "$BASE_OURS"; cp -a "$OURS" "$BASE_OURS"
rm -rf "$RSYNC"; mkdir -p "$RSYNC/data"
rsync -a --delete --backup --backup-dir="$RSYNC/_archive/$DAY/data" "$SRC/" "$RSYNC/data/"
rm -rf "$BASE_RSYNC"; cp -a "$RSYNC" "$BASE_RSYNC"

echo
echo "== 2. incremental run with nothing to do: strandkeep vs rsync"
sync  # the copies above must not be written back while this is timed
FIND_WALK="-printf '%s %T@ %p\\n' >/dev/null"
hyperfine --runs "$RUNS" --warmup 1 --export-json "$WORK/noop.json" \
    -n "floor" "find '$SRC' $FIND_WALK & find '$OURS/data' $FIND_WALK; wait" \
    -n "rsync" "rsync -a --delete --backup --backup-dir='$RSYNC/_archive/$DAY/data' '$SRC/' '$RSYNC/data/'" \
    -n "strandkeep" "$OUR_RUN"

echo
echo "== 3. 1 % changed, 1 % deleted, 1 % added: strandkeep vs rsync"
PEERS=(-n "rsync" "rsync -a --delete --backup --backup-dir='$RSYNC/_archive/$DAY/data' '$SRC2/' '$RSYNC/data/'"
       -n "strandkeep" "'$RUNNER' backup '$JOB2' --day $DAY")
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
TINY="$WORK/tiny-src"; TINY_DST="$WORK/tiny-dst"; TINY_JOB="$WORK/job-tiny.json"
rm -rf "$TINY"; python3 "$HERE/gen_tree.py" "$TINY" 10 "$MEAN_KB" 1; designate "$TINY_DST"
job_file "$TINY_JOB" "$TINY" "$TINY_DST"
base_kib=$(peak_kib "$RUNNER" backup "$TINY_JOB" --day $DAY)
fresh_ours
full_kib=$(peak_kib "$RUNNER" backup "$JOB" --day $DAY)
noop_kib=$(peak_kib "$RUNNER" backup "$JOB" --day $DAY)
echo "base run: ${base_kib} KiB; full copy: ${full_kib} KiB; no-op run: ${noop_kib} KiB"
python3 - "$WORK" "$FILES" "$base_kib" "$full_kib" "$noop_kib" <<'PY'
import json, os, sys
work, files, base, full, noop = sys.argv[1], int(sys.argv[2]), *map(int, sys.argv[3:6])
def medians(name):
    data = json.load(open(os.path.join(work, name)))["results"]
    return {r["command"]: r["median"] for r in data}
full_t, noop_t, change_t = medians("full.json"), medians("noop.json"), medians("change.json")
ours = "strandkeep"
print()
print(f"full copy   strandkeep/cp -a; sync = {full_t[ours] / full_t['cp -a; sync']:.2f}x (bar 1.00x)  medians {full_t[ours]:.3f}s vs {full_t['cp -a; sync']:.3f}s")
print(f"no-op run   strandkeep/rsync  = {noop_t[ours] / noop_t['rsync']:.2f}x (bar 0.35x)  medians {noop_t[ours]:.3f}s vs {noop_t['rsync']:.3f}s")
print(f"no-op run   strandkeep/floor  = {noop_t[ours] / noop_t['floor']:.2f}x (bar 1.20x)  medians {noop_t[ours]:.3f}s vs {noop_t['floor']:.3f}s")
print(f"1% changes  strandkeep/rsync  = {change_t[ours] / change_t['rsync']:.2f}x (bar 0.50x)  medians {change_t[ours]:.3f}s vs {change_t['rsync']:.3f}s")
if os.path.exists(os.path.join(work, "change-rclone.json")):
    r = medians("change-rclone.json")["rclone sync"]
    print(f"1% changes  rclone sync median {r:.3f}s")
peak = max(full, noop)
print(f"peak memory beyond base: {(peak - base) * 1024 / files:.0f} bytes per file (bar 160)")
PY
