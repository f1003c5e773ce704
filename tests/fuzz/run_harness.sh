#!/usr/bin/env bash
# One short harness run for CTest: run_harness.sh HARNESS CORPUS SECONDS FINDINGS [DICT]
# The seed corpus is copied to a temporary folder, so the run never writes into the repository;
# a failing input is kept in FINDINGS.
set -euo pipefail
harness="$1" corpus="$2" seconds="$3" findings="$4" dict="${5:-}"

work="$(mktemp -d "${TMPDIR:-/tmp}/velmo-fuzz.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus" "$work/tmp"
cp -R "$corpus/." "$work/corpus/"
# What the harness itself puts in a temporary folder goes with the rest.
export TMPDIR="$work/tmp"
mkdir -p "$findings"

options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
         -artifact_prefix="$findings/")
if [ -n "$dict" ]; then options+=(-dict="$dict"); fi
source "$(dirname "$0")/harness_env.sh"
"$harness" "${options[@]}" "$work/corpus"
