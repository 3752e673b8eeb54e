#!/usr/bin/env bash
# Instruction counts of one cold encoding per corpus, under callgrind.
#
# Wall-clock figures are meaningless on a loaded machine; instruction counts
# are stable. For every tokenizer given (default: r50k and cl100k ranks and
# llama3.json from ../shared/tokenizers) this runs build/native/bench_encode
# once under callgrind, counting only the encoding itself (a fresh fork, cold
# pretoken cache), and prints instructions per input byte for each corpus and
# for the long single-pretoken cases.
#
#   bench/callgrind_encode.sh [--mb 1] [--long 200] [TOKENIZER...]
# Environment: MORVIK_CORPUS_DIR (default ~/.cache/morvik-corpus),
# MORVIK_TOKENIZERS_DIR, BENCH (path of bench_encode), CG_OUT (dump folder).
set -euo pipefail
cd "$(dirname "$0")/.."
mb=1
long=200
toks=()
while [ $# -gt 0 ]; do
  case "$1" in
    --mb) mb=$2; shift 2 ;;
    --long) long=$2; shift 2 ;;
    *) toks+=("$1"); shift ;;
  esac
done
tdir=${MORVIK_TOKENIZERS_DIR:-../shared/tokenizers}
cdir=${MORVIK_CORPUS_DIR:-$HOME/.cache/morvik-corpus}
bench=${BENCH:-build/native/bench_encode}
out=${CG_OUT:-$(mktemp -d)}
mkdir -p "$out"
[ ${#toks[@]} -gt 0 ] || toks=("$tdir/r50k_base.tiktoken" "$tdir/cl100k_base.tiktoken" "$tdir/llama3.json")
cases=("$cdir/en.txt" "$cdir/code.txt" "$cdir/multi.txt" long:space long:newline long:letter long:digit long:base64)
printf '%-22s %-14s %10s %14s %10s\n' tokenizer case bytes instructions 'Ir/byte'
for tok in "${toks[@]}"; do
  name=$(basename "$tok")
  rm -f "$out/cg.$name".*
  log=$(valgrind --tool=callgrind --compress-strings=no --callgrind-out-file="$out/cg.$name" \
    "$bench" "$tok" "${cases[@]}" --mb "$mb" --long "$long" --reps 1 --cold-only 2>/dev/null)
  while read -r label mbs _; do
    bytes=$(awk -v m="$mbs" 'BEGIN{printf "%d", m*1e6}')
    dump=$(grep -l "^desc: Trigger: Client Request: $label cold\$" "$out/cg.$name".* | head -1)
    ir=$(grep -m1 '^summary:' "$dump" | awk '{print $2}')
    printf '%-22s %-14s %10s %14s %10.1f\n' "$name" "$label" "$bytes" "$ir" "$(awk -v a="$ir" -v b="$bytes" 'BEGIN{print a/b}')"
  done < <(printf '%s\n' "$log" | grep -E ' MB ')
done
echo "callgrind dumps in $out (callgrind_annotate FILE for the functions)"
