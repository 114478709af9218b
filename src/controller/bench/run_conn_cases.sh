#!/bin/bash
# Runs one hostile connection case of conn_cases.py in the virtual camera:
#   src/controller/bench/run_conn_cases.sh BUILD_DIR CASE [ARG [ARG2]]
# CASE: gone (3,000 photos on the card), longline, newcomers SECONDS,
# slowphone, leak [keep [LINE]] (20,000 photos; the controller's exit status and its
# sanitizer summary are printed); when the 64 places are full: leaving many|one
# half|reset, upload, busy64 heart|x, bulk64, reconnect, flood talkers|quiet,
# bytes, crowded, dead, busyleave; held output: deaf64.
# The controller's log is /tmp/controller.log in the camera.
set -eu
build=$(cd "${1:?build folder}" && pwd)
case=${2:?case}
arg=${3:-}
arg2=${4:-}
. "$(dirname "$0")/bench_common.sh"
need run_conn_cases "$build" controller
script=$(cd "$(dirname "$0")" && pwd)/conn_cases.py
photos() { echo "for i in \$(seq $1); do : > /sdcard/IMG_\$i@3K.pnop; done"; }
export CONTROLLER_LOG=/tmp/controller.log
case $case in
  gone) with_controller "$build" "$(photos 3000); python3 $script gone \$pid" ;;
  longline | slowphone | upload | bulk64 | reconnect | bytes | crowded | dead | busyleave) with_controller "$build" "python3 $script $case" ;;
  newcomers) with_controller "$build" "python3 $script newcomers ${arg:-1}" ;;
  leaving) with_controller "$build" "python3 $script leaving ${arg:-many} ${arg2:-half}" ;;
  busy64) with_controller "$build" "python3 $script busy64 ${arg:-heart}" ;;
  flood) with_controller "$build" "python3 $script flood ${arg:-talkers}" ;;
  deaf64) with_controller "$build" "python3 $script deaf64 \$pid" ;;
  leak)
    with_controller "$build" "$(photos 20000); python3 $script leak \$pid $arg ${arg2:+\'$arg2\'}" \
      "wait \$pid; echo controller status \$?; grep -E 'SUMMARY|Direct leak' /tmp/controller.log || true; [ -z "${LEAK_DETAIL:-}" ] || sed -n '/ERROR: LeakSanitizer/,\$p' /tmp/controller.log | head -150" ;;
  *) echo "run_conn_cases: unknown case $case" >&2; exit 2 ;;
esac
