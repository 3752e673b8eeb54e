#!/usr/bin/env bash
# Instruction counts of one cold SentencePiece-style encoding per corpus.
#
# Wall-clock figures are meaningless on a loaded machine; instruction counts
# are stable. For every tokenizer.json given (default: llama2 and gemini from
# ../shared/tokenizers) and every corpus (default: en and multi), this runs
# build/native/bench_sp_encode under callgrind, counting only the encoding
# pass (fresh caches), and prints instructions per input byte with the id
# checksum (equal checksums: equal ids).
#
#   bench/callgrind_sp.sh [--mb 1] [--corpora en,multi] [TOKENIZER.json...]
# Environment: MORVIK_CORPUS_DIR (default ~/.cache/morvik-corpus),
# MORVIK_TOKENIZERS_DIR, BENCH (path of bench_sp_encode), CG_OUT (dump folder).
set -euo pipefail
cd "$(dirname "$0")/.."
mb=1
corpora=en,multi
toks=()
while [ $# -gt 0 ]; do
  case "$1" in
    --mb) mb=$2; shift 2 ;;
    --corpora) corpora=$2; shift 2 ;;
    *) toks+=("$1"); shift ;;
  esac
done
tdir=${MORVIK_TOKENIZERS_DIR:-../shared/tokenizers}
[ -d "$tdir" ] || tdir=/work/shared/tokenizers
cdir=${MORVIK_CORPUS_DIR:-$HOME/.cache/morvik-corpus}
bench=${BENCH:-build/native/bench_sp_encode}
out=${CG_OUT:-$(mktemp -d)}
mkdir -p "$out"
[ ${#toks[@]} -gt 0 ] || toks=("$tdir/llama2.json" "$tdir/gemini.json")
printf '%-14s %-8s %10s %14s %9s  %s\n' tokenizer corpus bytes instructions 'Ir/byte' checksum
for tok in "${toks[@]}"; do
  name=$(basename "$tok" .json)
  for c in ${corpora//,/ }; do
    dump="$out/cg.$name.$c"
    log=$(valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*encode_pass*' \
      --callgrind-out-file="$dump" "$bench" "$tok" --mb "$mb" "$cdir/$c.txt" 2>/dev/null)
    bytes=$(printf '%s\n' "$log" | sed -n 's/.* bytes=\([0-9]*\).*/\1/p')
    sum=$(printf '%s\n' "$log" | sed -n 's/.* checksum=\([0-9a-f]*\).*/\1/p')
    ir=$(grep -m1 '^summary:' "$dump" | awk '{print $2}')
    printf '%-14s %-8s %10s %14s %9.1f  %s\n' "$name" "$c" "$bytes" "$ir" "$(awk -v a="$ir" -v b="$bytes" 'BEGIN{print a/b}')" "$sum"
  done
done
echo "callgrind dumps in $out (callgrind_annotate FILE for the functions)"
