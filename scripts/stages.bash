# Runs the stages of a test command and reports them; sourced, not run.
#   run_stage NAME COMMAND...   runs COMMAND, noting whether it passed and
#                               how long it took; a failure stops nothing
#   report_stages               prints the table of the stages and a last
#                               line "N passed, M failed"; fails if any did
stage_names=()
stage_results=()
stage_times=()

run_stage() {
  local name=$1 start=$SECONDS result=passed
  shift
  printf '\n==== stage %s: %s ====\n' "$name" "$*"
  "$@" || result=failed
  stage_names+=("$name")
  stage_results+=("$result")
  stage_times+=($((SECONDS - start)))
  printf '==== stage %s %s in %d s ====\n' "$name" "$result" $((SECONDS - start))
}

report_stages() {
  local i passed=0 failed=0 total=0
  printf '\n%-14s %-7s %9s\n' stage result time
  for i in "${!stage_names[@]}"; do
    printf '%-14s %-7s %7d s\n' "${stage_names[$i]}" "${stage_results[$i]}" "${stage_times[$i]}"
    total=$((total + stage_times[i]))
    if [ "${stage_results[$i]}" = passed ]; then
      passed=$((passed + 1))
    else
      failed=$((failed + 1))
    fi
  done
  printf '%-14s %-7s %7d s\n' total "" "$total"
  echo "$passed passed, $failed failed"
  [ $failed = 0 ]
}
