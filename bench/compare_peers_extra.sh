#!/usr/bin/env bash
# More whole-run cases beside compare_peers.sh (run by hand, never a test):
#   syscalls  system calls per file of a first copy, strandkeep vs cp -a (strace -c -f)
#   bigfile   one large file (default 2 GiB) first copied: strandkeep vs cp then sync
#   netfolder a no-change run into a destination behind a delay per metadata request
#             (bench tools' latfs.py, FUSE): strandkeep vs rsync vs one find walk of the copy
#   sshfs     the same into a real protocol: sshfs with its caches off, served over loopback by
#             `rclone serve sftp` (all of the server's work on this machine's own processors)
# The two network cases run their commands in turn (find, rsync, [before], strandkeep; RUNS
# rounds) and print the medians and the medians of the rounds' ratios. BEFORE=OTHER_BUILD_DIR adds
# that build's strandkeep-run to each round, for a before/after comparison in one session.
#
# usage: bench/compare_peers_extra.sh BUILD_DIR CASE [WORK_DIR]
# Environment: RUNS (default 3); FILES (syscalls: 100000, network cases: 10000); BIG_MIB (2048);
# DELAY_MS (1); BENCH_TOOLS (folder holding latfs.py, default ../shared/bench beside the repo,
# then this folder); BEFORE; SFTP_PORT (sshfs, default 2222).
# A work folder given again keeps the trees and first copies of the last call.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${1:?usage: compare_peers_extra.sh BUILD_DIR syscalls|bigfile|netfolder|sshfs [WORK_DIR]}
CASE=${2:?usage: compare_peers_extra.sh BUILD_DIR syscalls|bigfile|netfolder|sshfs [WORK_DIR]}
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

# Seconds one command takes, its output dropped.
seconds() {
    local start end
    start=$(date +%s.%N)
    bash -c "$1" >/dev/null 2>"$WORK/last-command.err" || { echo "failed: $1" >&2; tail -3 "$WORK/last-command.err" >&2; }
    end=$(date +%s.%N)
    python3 -c "print(f'{$end - $start:.3f}')"
}

# The no-change round trips of a destination at MNT (a network folder): strandkeep (and BEFORE's)
# into MNT/ours, rsync into MNT/rsync (first copied straight into ROOT/rsync when ROOT, the folder
# behind the mount, is given), one find walk of MNT/ours/data; RUNS rounds in turn.
network_rounds() {  # network_rounds NAME LABEL MNT ROOT
    local name=$1 label=$2 mnt=$3 root=$4
    local job="$WORK/job-$name.json" before_job="$WORK/job-$name-before.json" table="$WORK/rounds-$name.tsv"
    job_file "$job" "$SRC" "$mnt/ours"
    [ -f "$mnt/ours/_strandkeep.json" ] || { mkdir -p "$mnt/ours" && "$RUNNER" designate "$mnt/ours" $JOB_ID Benchmark; }
    echo "first copy through the mount ($label)..." >&2
    "$RUNNER" backup "$job" --day $DAY >/dev/null 2>&1 || true
    if [ -n "$root" ]; then
        mkdir -p "$root/rsync/data" && rsync -a --delete "$SRC/" "$root/rsync/data/"
    else
        mkdir -p "$mnt/rsync/data" && rsync -a --delete "$SRC/" "$mnt/rsync/data/"
    fi
    local before_runner=""
    if [ -n "${BEFORE:-}" ]; then
        before_runner="$BEFORE/bin/strandkeep-run"
        [ -x "$before_runner" ] || { echo "missing $before_runner" >&2; exit 1; }
        cp "$job" "$before_job"
    fi
    : >"$table"
    for round in $(seq "$RUNS"); do
        local f r b="" o
        f=$(seconds "find '$mnt/ours/data' -printf '%s %T@ %p\n'")
        r=$(seconds "rsync -a --delete --backup --backup-dir='$mnt/rsync/_archive/$DAY/data' '$SRC/' '$mnt/rsync/data/'")
        [ -z "$before_runner" ] || b=$(seconds "'$before_runner' backup '$before_job' --day $DAY")
        o=$(seconds "'$RUNNER' backup '$job' --day $DAY")
        echo "round $round: find $f s, rsync $r s, ${b:+before $b s, }strandkeep $o s" >&2
        printf '%s\t%s\t%s\t%s\n' "$f" "$r" "${b:--}" "$o" >>"$table"
    done
    python3 - "$table" "$label" "$FILES" <<'PY'
import statistics, sys
rows = [line.split("\t") for line in open(sys.argv[1]).read().split("\n") if line]
label, files = sys.argv[2], sys.argv[3]
med = lambda xs: statistics.median(xs)
find, rsync, ours = ([float(r[i]) for r in rows] for i in (0, 1, 3))
before = [float(r[2]) for r in rows if r[2] != "-"]
print(f"{label}, {files} files, nothing changed, medians of {len(rows)} rounds in turn:")
print(f"  one find walk {med(find):.2f} s, rsync {med(rsync):.2f} s, strandkeep {med(ours):.2f} s")
print(f"  strandkeep / rsync {med([o / r for o, r in zip(ours, rsync)]):.2f}x,"
      f" strandkeep / find {med([o / f for o, f in zip(ours, find)]):.2f}x")
if before:
    print(f"  before {med(before):.2f} s: before / rsync {med([b / r for b, r in zip(before, rsync)]):.2f}x,"
          f" before / find {med([b / f for b, f in zip(before, find)]):.2f}x,"
          f" after / before {med([o / b for o, b in zip(ours, before)]):.2f}x")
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
    trap 'fusermount -u "$MNT" 2>/dev/null || umount "$MNT" 2>/dev/null; kill $LATFS 2>/dev/null || true' EXIT
    for _ in $(seq 50); do mountpoint -q "$MNT" && break; sleep 0.1; done
    # strandkeep's first copy goes through the mount, so that the destination is set up as the
    # folder it is seen as; rsync's goes straight into the folder behind it: the same files, sooner.
    network_rounds latfs "latfs, ${DELAY_MS} ms per request" "$MNT" "$ROOT"
    ;;
sshfs)
    FILES=${FILES:-10000}
    PORT=${SFTP_PORT:-2222}
    command -v sshfs >/dev/null && command -v rclone >/dev/null || { echo "needs sshfs and rclone" >&2; exit 1; }
    SRC="$WORK/src-$FILES"; SHARE="$WORK/sftp-share"; MNT="$WORK/sftp"
    [ -d "$SRC" ] || python3 "$HERE/gen_tree.py" "$SRC" "$FILES" 4 1
    mkdir -p "$SHARE" "$MNT"
    # A password of this call's own for a server that listens on loopback only.
    PASS=$(python3 -c 'import secrets; print(secrets.token_hex(16))')
    rclone serve sftp "$SHARE" --addr "127.0.0.1:$PORT" --user bench --pass "$PASS" >"$WORK/rclone.log" 2>&1 &
    SERVER=$!
    trap 'fusermount -u "$MNT" 2>/dev/null; kill $SERVER 2>/dev/null || true' EXIT
    for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break; sleep 0.1; done
    echo "$PASS" | sshfs -p "$PORT" bench@127.0.0.1:/ "$MNT" -o password_stdin,StrictHostKeyChecking=no \
        -o UserKnownHostsFile=/dev/null,dir_cache=no,attr_timeout=0,entry_timeout=0
    network_rounds sshfs "sshfs over loopback, caches off" "$MNT" "$SHARE"
    ;;
*)
    echo "unknown case $CASE" >&2; exit 64 ;;
esac
