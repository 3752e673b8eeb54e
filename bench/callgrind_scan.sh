#!/usr/bin/env bash
# Instructions per byte of one pretokenizer pass, under callgrind, for the
# cl100k-family kinds and O200k (native bench_cl100k_scan, one for_each pass
# per kind and corpus, documents split at <|endoftext|>).
#
#   bench/callgrind_scan.sh [--mb 4] [KIND...]      (default kinds: Cl100k O200k)
# Environment: MORVIK_CORPUS_DIR (default ~/.cache/morvik-corpus), BENCH
# (path of bench_cl100k_scan), CG_OUT (dump folder).
set -euo pipefail
cd "$(dirname "$0")/.."
mb=4
kinds=()
while [ $# -gt 0 ]; do
  case "$1" in
    --mb) mb=$2; shift 2 ;;
    *) kinds+=("$1"); shift ;;
  esac
done
[ ${#kinds[@]} -gt 0 ] || kinds=(Cl100k O200k)
cdir=${MORVIK_CORPUS_DIR:-$HOME/.cache/morvik-corpus}
bench=${BENCH:-build/native/bench_cl100k_scan}
out=${CG_OUT:-$(mktemp -d)}
mkdir -p "$out"
kind_args=()
for k in "${kinds[@]}"; do kind_args+=(--kind "$k"); done
rm -f "$out"/cg.scan.*
log=$(valgrind --tool=callgrind --compress-strings=no --callgrind-out-file="$out/cg.scan" \
  "$bench" "$cdir/en.txt" "$cdir/code.txt" "$cdir/multi.txt" --mb "$mb" --reps 1 --no-check "${kind_args[@]}" 2>/dev/null)
printf '%-8s %-8s %10s %14s %8s\n' corpus kind bytes instructions 'Ir/byte'
corpus=
while read -r line; do
  case "$line" in
    corpus*)
      corpus=$(basename "$(printf '%s' "$line" | awk '{print $2}' | tr -d :)" .txt)
      bytes=$(printf '%s' "$line" | sed 's/.*(\([0-9]*\) bytes).*/\1/')
      ;;
    *for_each*)
      kind=$(printf '%s' "$line" | awk '{print $1}')
      dump=$(grep -l "^desc: Trigger: Client Request: $corpus $kind\$" "$out"/cg.scan.* | head -1)
      ir=$(grep -m1 '^summary:' "$dump" | awk '{print $2}')
      printf '%-8s %-8s %10s %14s %8.2f\n' "$corpus" "$kind" "$bytes" "$ir" "$(awk -v a="$ir" -v b="$bytes" 'BEGIN{print a/b}')"
      ;;
  esac
done <<<"$log"
echo "callgrind dumps in $out (callgrind_annotate FILE for the functions)"
