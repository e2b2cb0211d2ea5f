#!/usr/bin/env bash
# More whole-run cases beside compare_peers.sh (run by hand, never a test):
#   syscalls  system calls per file of a first copy, strandkeep vs cp -a (strace -c -f)
#   bigfile   one large file (default 2 GiB) first copied: strandkeep vs cp then sync
#   netfolder a no-change run into a destination behind a delay per metadata request
#             (bench tools' latfs.py, FUSE): strandkeep vs rsync vs one find walk of the copy
#
# usage: bench/compare_peers_extra.sh BUILD_DIR CASE [WORK_DIR]
# Environment: RUNS (default 3); FILES (syscalls: 100000, netfolder: 10000); BIG_MIB (2048);
# DELAY_MS (1); BENCH_TOOLS (folder holding latfs.py, default ../shared/bench beside the repo,
# then this folder).
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${1:?usage: compare_peers_extra.sh BUILD_DIR syscalls|bigfile|netfolder [WORK_DIR]}
CASE=${2:?usage: compare_peers_extra.sh BUILD_DIR syscalls|bigfile|netfolder [WORK_DIR]}
WORK=${3:-$(mktemp -d /tmp/strandkeep-extra.XXXXXX)}
RUNS=${RUNS:-3}
RUNNER="$BUILD/bin/strandkeep-run"
JOB_ID=job-0123456789ab
DAY=2024-05-01
[ -x "$RUNNER" ] || { echo "missing $RUNNER: build the strandkeep-run target first" >&2; exit 1; }
mkdir -p "$WORK"

job_file() {  # job_file OUT SOURCE DEST
    python3 - "$1" "$2" "$3" "$JOB_ID" <<'PY'
import json, sys
out, source, dest, job_id = sys.argv[1:5]
with open(out, "w") as f:
    json.dump({"id": job_id, "name": "Benchmark", "destination": dest, "exclude": [],
               "retention_days": 0, "sources": [{"path": source, "alias": "data"}]}, f)
PY
}
designate() { rm -rf "$1" && mkdir -p "$1" && "$RUNNER" designate "$1" "$JOB_ID" Benchmark 2>/dev/null; }

# calls per file from an `strace -c` summary: total and the five largest
per_file() {
    python3 - "$1" "$2" <<'PY'
import sys
path, files = sys.argv[1], int(sys.argv[2])
rows = []
for line in open(path):
    parts = line.split()
    if len(parts) >= 5 and parts[0][0].isdigit():
        calls, name = int(parts[3]), parts[-1]
        rows.append((calls, name))
total = [c for c, n in rows if n == "total"]
rows = sorted((r for r in rows if r[1] != "total"), reverse=True)
print(f"  {total[0] / files:.2f} calls per file;", ", ".join(f"{n} {c / files:.2f}" for c, n in rows[:8]))
PY
}

case "$CASE" in
syscalls)
    FILES=${FILES:-100000}
    SRC="$WORK/src-$FILES"
    [ -d "$SRC" ] || python3 "$HERE/gen_tree.py" "$SRC" "$FILES" 4 1
    job_file "$WORK/job.json" "$SRC" "$WORK/ours"
    designate "$WORK/ours"
    strace -c -f -o "$WORK/strace-ours.txt" "$RUNNER" backup "$WORK/job.json" --day $DAY >/dev/null 2>&1
    rm -rf "$WORK/cp" && mkdir -p "$WORK/cp"
    strace -c -f -o "$WORK/strace-cp.txt" cp -a "$SRC" "$WORK/cp/data"
    echo "first copy of $FILES files, strandkeep:"; per_file "$WORK/strace-ours.txt" "$FILES"
    echo "cp -a:"; per_file "$WORK/strace-cp.txt" "$FILES"
    ;;
bigfile)
    BIG_MIB=${BIG_MIB:-2048}
    SRC="$WORK/big-src"
    mkdir -p "$SRC"
    [ -f "$SRC/big.bin" ] || head -c $((BIG_MIB << 20)) /dev/urandom >"$SRC/big.bin"
    job_file "$WORK/job-big.json" "$SRC" "$WORK/ours-big"
    hyperfine --runs "$RUNS" --export-json "$WORK/big.json" \
        --prepare "rm -rf '$WORK/cp-big'; rm -rf '$WORK/ours-big' && mkdir -p '$WORK/ours-big' && '$RUNNER' designate '$WORK/ours-big' $JOB_ID Benchmark; sync" \
        -n "cp; sync" "mkdir -p '$WORK/cp-big' && cp -a '$SRC/big.bin' '$WORK/cp-big/' && sync" \
        -n "strandkeep" "'$RUNNER' backup '$WORK/job-big.json' --day $DAY"
    ;;
netfolder)
    FILES=${FILES:-10000}
    DELAY_MS=${DELAY_MS:-1}
    TOOLS=${BENCH_TOOLS:-$HERE/../../shared/bench}
    [ -f "$TOOLS/latfs.py" ] || TOOLS=$HERE
    [ -f "$TOOLS/latfs.py" ] || { echo "missing latfs.py: set BENCH_TOOLS" >&2; exit 1; }
    SRC="$WORK/src-$FILES"; ROOT="$WORK/net-root"; MNT="$WORK/net"
    [ -d "$SRC" ] || python3 "$HERE/gen_tree.py" "$SRC" "$FILES" 4 1
    mkdir -p "$ROOT" "$MNT"
    /usr/bin/python3 "$TOOLS/latfs.py" "$ROOT" "$MNT" "$DELAY_MS" &
    LATFS=$!
    trap 'umount "$MNT" 2>/dev/null || fusermount -u "$MNT" 2>/dev/null; kill $LATFS 2>/dev/null || true' EXIT
    for _ in $(seq 50); do mountpoint -q "$MNT" && break; sleep 0.1; done
    # The first copies go through the mount: the destination is set up as the folder it is seen as.
    job_file "$WORK/job-net.json" "$SRC" "$MNT/ours"
    [ -f "$MNT/ours/_strandkeep.json" ] || { mkdir -p "$MNT/ours" && "$RUNNER" designate "$MNT/ours" $JOB_ID Benchmark; }
    "$RUNNER" backup "$WORK/job-net.json" --day $DAY >/dev/null 2>&1
    # rsync's first copy straight into the folder behind the mount: the same files, sooner.
    mkdir -p "$ROOT/rsync/data"
    rsync -a --delete "$SRC/" "$ROOT/rsync/data/"
    hyperfine --runs "$RUNS" --export-json "$WORK/net.json" \
        -n "find walk" "find '$MNT/ours/data' -printf '%s %T@ %p\\n'" \
        -n "rsync" "rsync -a --delete --backup --backup-dir='$MNT/rsync/_archive/$DAY/data' '$SRC/' '$MNT/rsync/data/'" \
        -n "strandkeep" "'$RUNNER' backup '$WORK/job-net.json' --day $DAY"
    ;;
*)
    echo "unknown case $CASE" >&2; exit 64 ;;
esac
