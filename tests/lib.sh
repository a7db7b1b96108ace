# shellcheck shell=bash
# Helpers of the test scripts (wine_check.sh, xvfb_check.sh), sourced by
# them: waits with a limit, free loopback ports, whether a port listens, and
# a virtual X server. The caller sets $limit (seconds for each wait: a hang
# guard, not a timing requirement).

tests_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# wait_for CMD...: waits until CMD succeeds, at most $limit seconds.
wait_for() {
  local deadline=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

# free_ports N: prints N free loopback ports, separated by spaces.
free_ports() {
  python3 "$tests_dir/ports.py" free "$1"
}

# listening PORT: succeeds when a socket listens on PORT (seen in /proc,
# without connecting).
listening() {
  python3 "$tests_dir/ports.py" listening "$1"
}

# start_xvfb DIR: starts a virtual X server and waits until it is ready;
# sets xvfb_pid and display (":N"). The server picks a free display number
# itself and writes it to DIR/display when ready; its complaints go to
# DIR/xvfb.err. -noreset: by default it resets whenever its last client
# leaves, and a connection that arrives during the reset is refused. Fails
# when it is not ready within $limit seconds.
start_xvfb() {
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$1/display" 2>"$1/xvfb.err" &
  xvfb_pid=$!
  wait_for test -s "$1/display" || return 1
  display=":$(tr -d '[:space:]' <"$1/display")"
}
