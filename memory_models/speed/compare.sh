#!/usr/bin/env bash
# Measures the explorer of this tree side by side with an older one (by
# default the last search over states, ddb1a20), in one run: the lock for
# one to four rounds and the four-thread litmus tests under each model, each
# a process of its own, timed with its peak memory. Each is the fastest of
# three runs. Usage: compare.sh [REVISION [SECONDS]]; SECONDS bounds each
# run (120).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
rev=${1:-ddb1a20}
limit=${2:-120}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each explorer in a folder of its own, with its own timing program and the
# programs it ran then, so that each builds as it stood.
mkdir -p "$work/old" "$work/new"
for file in memory_model_explorer.h memory_model_explorer.cpp litmus_programs.h speed/speed.cpp; do
    git -C "$root" show "$rev:memory_models/$file" > "$work/old/$(basename "$file")"
done
git -C "$root" show "$rev:lock_demos/lock_programs.h" > "$work/old/lock_programs.h"
cp "$root"/memory_models/*.h "$root"/memory_models/*.cpp "$root/memory_models/speed/speed.cpp" "$root/lock_demos/lock_programs.h" "$work/new/"
# Only the explorer: not litmus, its reader, its runs on this machine or its drawings.
rm "$work"/new/litmus.cpp "$work"/new/litmus_reader.* "$work"/new/litmus_machine.* "$work"/new/render*.cpp "$work"/new/drawing.*
build() {
    local sources=("$work/$1"/*.cpp)
    g++ -std=c++20 -O2 -DNDEBUG -I "$work/$1" -I "$root/shared_counter" "${sources[@]}" -o "$work/speed-$1"
}
build old &
build new
wait

# The fastest of three runs, as the machine's other work can only slow a run;
# one, when the first does not finish.
measure() {
    local out status best="" best_time=""
    for _ in 1 2 3; do
        set +e
        out=$(timeout "$limit" /usr/bin/time -f '%e s, %M KB' "$@" 2>&1)
        status=$?
        set -e
        if [ "$status" = 124 ]; then
            echo "did not finish in $limit s"
            return
        fi
        out=$(echo "$out" | tr '\n' ' ' | sed 's/ $//')
        if [ "$status" != 0 ]; then
            echo "$out"
            return
        fi
        local took=${out##*, a witness of * steps, }
        took=${took%% s *}
        if [ -z "$best" ] || awk -v a="$took" -v b="$best_time" 'BEGIN { exit !(a < b) }'; then
            best=$out
            best_time=$took
        fi
    done
    echo "$best"
}
printf '%-12s %-13s | %s\n' case model "before ($rev) | now"
for what in lock1 lock2 lock3 lock4 iriw iriw+fences; do
    for model in interleaving x86-TSO C++; do
        # The older timing program knows three rounds at most.
        before="not measured"
        if [ "$what" != lock4 ]; then
            before=$(measure "$work/speed-old" "$what" "$model")
        fi
        printf '%-12s %-13s | %s | %s\n' "$what" "$model" "$before" "$(measure "$work/speed-new" "$what" "$model")"
    done
done
