#!/bin/sh
# Stands in for ssh in the test of the large-job recipe: GNU Parallel calls
# it as "ssh [options] HOST [--] COMMAND"; it drops the options, notes the
# host in $FAKE_SSH_LOG and runs the command on this machine. Like sshd,
# it gives the command a login shell in $SHELL (GNU Parallel's remote side
# runs each job through $SHELL; a CI runner may not set it).
while [ $# -gt 0 ]; do
  case "$1" in
    -l|-p|-o|-i|-F|-S) shift 2 ;;
    -*) shift ;;
    *) break ;;
  esac
done
host="$1"
shift
[ "$1" = "--" ] && shift
echo "$host" >> "${FAKE_SSH_LOG:-/dev/null}"
SHELL="${SHELL:-/bin/sh}"
export SHELL
exec sh -c "$*"
