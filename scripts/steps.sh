# Steps of scripts/install and scripts/test, each announced with its time.
# Sourced (after `set -euo pipefail`), not run.
#
#   step TITLE CMD...     runs CMD with its output shown as it comes
#   step_log TITLE CMD... runs CMD with its output kept in build/logs/, showing
#                         only the build's progress lines ("[12/80] Building
#                         ..."); when CMD fails, shows the whole output
#
# Either way a failing CMD ends the calling script with CMD's status: later
# steps would only run against what an earlier run left behind. CMD may be a
# shell function; it runs in a subshell with `set -e`, so its own first
# failing command ends it.

steps_log_dir=${STEPS_LOG_DIR:-$PWD/build/logs}

_step_elapsed() {
  local s=$(( SECONDS - $1 ))
  if [ "$s" -ge 60 ]; then printf '%dm%02ds' $((s / 60)) $((s % 60)); else printf '%ds' "$s"; fi
}

# The build's progress lines of its input, as they come (a read loop: awk
# may read its input in blocks).
_step_progress() {
  local line re='^[[:space:]]*(\[[0-9]+/[0-9]+\] .*)$'
  while IFS= read -r line; do
    [[ $line =~ $re ]] && printf '    %.160s\n' "${BASH_REMATCH[1]}"
  done
  return 0
}

# step_end TITLE START STATUS: the closing line of a step.
step_end() {
  if [ "$3" -eq 0 ]; then
    echo "<== $1: done in $(_step_elapsed "$2")"
  else
    echo "<== $1: FAILED (status $3) after $(_step_elapsed "$2")"
  fi
}

step() {
  local title=$1 t0=$SECONDS rc
  shift
  echo "==> $title"
  # Not `( ... ) || rc=$?`: set -e does not act inside the left of `||`.
  set +e
  ( set -e; "$@" )
  rc=$?
  set -e
  step_end "$title" "$t0" "$rc"
  [ "$rc" -eq 0 ] || exit "$rc"
}

step_log() {
  local title=$1 t0=$SECONDS rc log
  shift
  mkdir -p "$steps_log_dir"
  log=$steps_log_dir/$(printf '%s' "$title" | tr -c 'A-Za-z0-9.-' '_').log
  echo "==> $title (log: $log)"
  set +e
  ( set -e; "$@" ) </dev/null 2>&1 | tee "$log" | _step_progress
  rc=${PIPESTATUS[0]}
  set -e
  if [ "$rc" -ne 0 ]; then
    echo "---- output of: $title"
    cat "$log"
    echo "----"
  fi
  step_end "$title" "$t0" "$rc"
  [ "$rc" -eq 0 ] || exit "$rc"
}
