#!/usr/bin/env bash
# Runs our backend benchmark and llama.cpp's own llama-bench on the same model
# with the same thread count in one go, and prints both figures and their
# ratio. Ratios, not absolute times, are what carry from one machine to the
# next.
#
# On a shared machine other work slows whole stretches of time, so the two
# sides take turns, test by test, round after round. Each round gives one
# paired ratio (our best repetition over theirs, measured moments apart);
# the median of those ratios is the figure, the best and median rates of
# each side are shown beside it.
#
# usage: bench/run_backend_bench.sh --model FILE --backend-bench EXE --llama-bench EXE
#                                   [--threads N] [--tokens N] [--reps N] [--rounds N]
set -euo pipefail

model="" ours="" theirs=""
threads="$(nproc)"
tokens=128
reps=2
rounds=5
while [[ $# -gt 0 ]]; do
  case "$1" in
    --model) model="$2"; shift 2 ;;
    --backend-bench) ours="$2"; shift 2 ;;
    --llama-bench) theirs="$2"; shift 2 ;;
    --threads) threads="$2"; shift 2 ;;
    --tokens) tokens="$2"; shift 2 ;;
    --reps) reps="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
for f in "$model" "$ours" "$theirs"; do
  if [[ ! -e "$f" ]]; then echo "missing: '$f'" >&2; exit 2; fi
done

# Generation target: our backend within 3% of llama.cpp's own.
GEN_TARGET=0.97

# value KEY TEXT: the value of a key=value line of backend_bench's output.
value() { sed -n "s/^$1=//p" <<<"$2" | head -n1; }

# llama-bench's rate of every repetition of one test, comma-separated.
llama_samples() {
  "$theirs" -m "$model" -t "$threads" -r "$reps" "$@" -o jsonl 2>/dev/null | head -n1 |
    grep -o '"samples_ts": *\[[^]]*\]' | sed 's/.*\[//; s/\]//; s/ //g'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "n/a" }'; }
mb() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }

# best SAMPLES: the largest value of a comma-separated list.
best() { tr ',' '\n' <<<"$1" | grep -v '^$' | sort -g | tail -n1; }
# median LIST: the median of a comma-separated list.
median() {
  tr ',' '\n' <<<"$1" | grep -v '^$' | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) { print 0; exit } printf "%.3f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

echo "Model $(basename "$model"), $threads threads, $tokens generated tokens, $rounds rounds of $reps repetitions"
our_gen="" our_pp="" their_gen="" their_pp="" gen_ratios="" pp_ratios="" pp_tokens=""
for ((round = 1; round <= rounds; round++)); do
  echo "round $round of $rounds"
  out="$("$ours" --model "$model" --threads "$threads" --tokens "$tokens" --reps "$reps" --parts gen 2>/dev/null)"
  o="$(value gen_samples "$out")"
  t="$(llama_samples -p 0 -n "$tokens")"
  our_gen+="$o," their_gen+="$t," gen_ratios+="$(ratio "$(best "$o")" "$(best "$t")"),"

  out="$("$ours" --model "$model" --threads "$threads" --tokens "$tokens" --reps "$reps" --parts pp 2>/dev/null)"
  pp_tokens="$(value pp_tokens "$out")"
  o="$(value pp_samples "$out")"
  t="$(llama_samples -p "$pp_tokens" -n 0)"
  our_pp+="$o," their_pp+="$t," pp_ratios+="$(ratio "$(best "$o")" "$(best "$t")"),"
done
echo "next turn and memory"
rest="$("$ours" --model "$model" --threads "$threads" --tokens "$tokens" --reps 3 --parts turn,reload 2>/dev/null)"

gen_ratio="$(median "$gen_ratios")"
verdict="$(awk -v r="$gen_ratio" -v t="$GEN_TARGET" 'BEGIN { print (r + 0 >= t) ? "meets" : "is BELOW" }')"

echo
printf '%-12s %24s %26s %14s\n' "tokens/s" "ours best (median)" "llama-bench best (median)" "paired ratio"
row() {  # label, our samples, their samples, ratios
  printf '%-12s %14.2f (%7.2f) %16.2f (%7.2f) %14s\n' "$1" "$(best "$2")" "$(median "$2")" "$(best "$3")" \
    "$(median "$3")" "$(median "$4")"
}
row "generation" "$our_gen" "$their_gen" "$gen_ratios"
row "prompt" "$our_pp" "$their_pp" "$pp_ratios"
echo "generation ratio $gen_ratio $verdict the target of $GEN_TARGET (per round: ${gen_ratios%,});" \
     "prompt figures for $pp_tokens tokens"
echo
if [[ -n "$(value ttft_error "$rest")" ]]; then
  echo "next turn: $(value ttft_error "$rest")"
else
  echo "next turn, first token: $(value ttft_warm_ms "$rest") ms with the evaluated prefix kept" \
       "($(value ttft_warm_evaluated "$rest") of $(value ttft_prompt_tokens "$rest") tokens evaluated)," \
       "$(value ttft_cold_ms "$rest") ms cold ($(value ttft_cold_evaluated "$rest") evaluated)"
fi
model_bytes="$(value model_bytes "$rest")"
reload_peak="$(value rss_reload_peak_kb "$rest")"
echo "memory: model file $(awk -v b="$model_bytes" 'BEGIN { printf "%.0f", b / 1048576 }') MB;" \
     "peak RSS $(mb "$(value rss_first_peak_kb "$rest")") MB after the first load," \
     "$(mb "$reload_peak") MB while loading it $(value rss_reloads "$rest") more times" \
     "($(awk -v k="$reload_peak" -v b="$model_bytes" 'BEGIN { printf "%.2f", k * 1024 / b }')x the model file)"
if [[ "$(value rss_reload_peak_fresh "$rest")" != "1" ]]; then
  echo "  (the peak could not be reset, so the reload figure includes the first load)"
fi
