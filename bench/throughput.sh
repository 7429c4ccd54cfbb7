#!/usr/bin/env bash
# Throughput of one TCP stream through two brimfolio-net nodes on this
# machine: connect rule on node "alpha" -> mesh -> serve rule on node "beta"
# -> a sink. The mesh path is measured three ways in one run: over the
# built-in relay of brimfolio-control (TLS, as nodes reach it by default;
# the nodes are kept off UDP with LX_DEBUG_ALWAYS_USE_ZEZE), over the
# relay's plain HTTP, and over the direct UDP path that two nodes find
# between them. All nodes run on loopback in this namespace (two nodes on
# 127.0.0.1 reach each other directly), with port mapping switched off.
# Beside them: plain loopback TCP, and two wireguard-go peers in network
# namespaces when running as root with wireguard-go, wg and ip installed
# (skipped otherwise).
#
# Also reports each node's CPU seconds per GB carried (utime+stime from
# /proc/PID/stat over the transfer), its peak RSS (VmHWM), the round-trip
# time of a 1-byte echo through the forward (median of 1,000 on one
# connection) over each path and over plain loopback, the time from the
# first packet between two fresh nodes to a trusted direct path (the
# sender's "now using" log line; median of 10 pairs), and the time from
# process start to the "up" event (median of 10 starts).
#
# Usage: bench/throughput.sh [BYTES]      (default 64 MiB)
#   BRIM_BUILD_DIR   build directory, as for scripts/build
#   BRIM_STARTUPS    number of starts timed for start-to-up (default 10)
#   BRIM_DIRECTS     number of fresh pairs timed to a direct path (default 10)
#   BRIM_ROUNDTRIPS  number of 1-byte round trips per path (default 1000)
#   BRIM_PERF_DIR    when set, `perf record` samples both nodes during the
#                    relay and direct transfers and writes perf-PATH-NODE.txt
#                    (the top of `perf report` by symbol and by library) and
#                    the recording itself into this directory
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BRIM_BUILD_DIR:-$here/build}
bytes=${1:-67108864}
startups=${BRIM_STARTUPS:-10}
directs=${BRIM_DIRECTS:-10}
roundtrips=${BRIM_ROUNDTRIPS:-1000}

if ! "$here/scripts/build" brimfolio-net brimfolio-control brimfolio-tcptool >"${TMPDIR:-/tmp}/brimfolio-bench-build.log" 2>&1; then
  tail -n 30 "${TMPDIR:-/tmp}/brimfolio-bench-build.log" >&2
  exit 1
fi
net="$build/src/net-helper/brimfolio-net"
control="$build/src/cmd/brimfolio-control/brimfolio-control"
tool="$build/tests/e2e/brimfolio-tcptool"

work=$(mktemp -d "${TMPDIR:-/tmp}/brimfolio-bench.XXXXXX")
pids=()
namespaces=()
cleanup() {
  # Only the processes started here, by their ids; a termination request
  # first, so that wireguard-go removes its control socket.
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 30); do
    alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -f "/var/run/wireguard/wgba$$.sock" "/var/run/wireguard/wgbb$$.sock"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

die() {
  echo "throughput: $*" >&2
  exit 1
}
wait_for() { # FILE PATTERN SECONDS
  local i
  for ((i = 0; i < $3 * 100; i++)); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.01
  done
  return 1
}
# utime+stime of a process in clock ticks; the command name in field 2 may
# hold spaces, so count the fields after its closing parenthesis.
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
peak_rss_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
clk=$(getconf CLK_TCK)
# Runs `tcptool send` to ADDR and prints its MB/s.
send_mbps() {
  local out
  out=$("$@") || die "transfer failed: $*"
  sed -n 's/.*mbps=\([0-9.]*\).*/\1/p' <<<"$out"
}
# A server of `tcptool MODE` (sink or echo) on ADDR (port 0 for any); sets
# server to its listening address. Extra arguments run it through a wrapper
# (ip netns exec NS).
start_server() {
  local out="$work/$1.$RANDOM"
  "${@:3}" "$tool" "$1" "$2" >"$out" 2>&1 &
  pids+=($!)
  wait_for "$out" '^listening ' 10 || die "the $1 server did not start: $(cat "$out")"
  server=$(sed -n 's/^listening //p' "$out")
}
start_sink() {
  start_server sink "$@"
  sink=$server
}
# The median round trip of a 1-byte echo to ADDR, in microseconds.
rtt_us() {
  local out
  out=$("$tool" rtt "$1" "$roundtrips") || die "round trips to $1 failed"
  sed -n 's/.*median_us=\([0-9.]*\).*/\1/p' <<<"$out"
}
median() { sort -n | awk '{a[NR] = $1} END {
  m = NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; printf "%d ms (min %d, max %d)", m, a[1], a[NR] }'; }

echo "one TCP stream of $bytes bytes per path"

# --- plain loopback TCP -------------------------------------------------------
start_sink 127.0.0.1:0
loopback=$(send_mbps "$tool" send "$sink" "$bytes")
start_server echo 127.0.0.1:0
echo_target=$server
loopback_rtt=$(rtt_us "$echo_target")

# --- brimfolio-net: relay and direct paths -----------------------------------
authkey=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
"$control" --state-dir "$work/control" --listen 127.0.0.1:0 --authkey "$authkey" >"$work/control.out" 2>"$work/control.log" &
control_pid=$!
pids+=("$control_pid")
wait_for "$work/control.out" '"event":"ready"' 20 || die "brimfolio-control did not start"
url=$(sed -n 's/.*"control_url":"\([^"]*\)".*/\1/p' "$work/control.out")
# The relay as nodes reach it by default: TLS, pinned in their map.
unset LX_DEBUG_USE_ZEZE_HTTP
export LX_NO_LOGS_NO_SUPPORT=1
# Nodes in the host's namespace never ask its gateway for port mappings.
export LX_DISABLE_PORTMAPPER=1
unset BRIMFOLIO_AUTHKEY

# start_node NAME ARGS...: starts a node with a fresh state directory; its
# pid lands in node_pid.
start_node() {
  local name=$1
  shift
  "$net" --control-url "$url" --state-dir "$work/$name" --authkey "$authkey" --hostname "$name" --verbose "$@" \
    >"$work/$name.events" 2>"$work/$name.log" &
  node_pid=$!
  pids+=("$node_pid")
}
wait_up() {
  wait_for "$work/$1.events" '"event":"\(up\|error\)"' 90 || die "$1 did not come up"
  grep -q '"event":"up"' "$work/$1.events" || die "$1 failed: $(grep '"event":"error"' "$work/$1.events")"
}

# A port nothing listens on, below the ephemeral range (32768 and up here),
# so that no outgoing connection of another program holds it meanwhile.
free_port() {
  local port
  for _ in $(seq 50); do
    port=$((10000 + RANDOM % 20000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
  done
  echo "$port"
}
# pair NAME: node "beta-NAME" serving a sink (mesh port 5201) and the echo
# server (5202), node "alpha-NAME" forwarding two free local ports to them;
# sets alpha, beta, port (to the sink) and echo_port.
pair() {
  start_sink 127.0.0.1:0
  start_node "beta-$1" --serve "5201=$sink" --serve "5202=$echo_target"
  beta=$node_pid
  wait_up "beta-$1"
  port=$(free_port)
  echo_port=$(free_port)
  start_node "alpha-$1" --connect "127.0.0.1:$port=beta-$1:5201" --connect "127.0.0.1:$echo_port=beta-$1:5202"
  alpha=$node_pid
  wait_up "alpha-$1"
  wait_for "$work/alpha-$1.events" "\"event\":\"forwarding\".*:$echo_port\"" 10 ||
    die "alpha-$1 did not open its connect rules: $(cat "$work/alpha-$1.events")"
  wait_for "$work/alpha-$1.events" "\"event\":\"peers\".*\"name\":\"beta-$1\"" 20 || die "alpha-$1 does not see beta-$1"
}
stop_pair() {
  kill -INT "$alpha" "$beta"
  wait "$alpha" "$beta" || true
}
# Sends one byte through alpha's echo forward: the first packet between them.
first_packet() { printf x | "$tool" chat "127.0.0.1:$echo_port" >/dev/null || die "the first packet did not cross"; }
# The path alpha's last peer list showed for beta.
path_of() { grep -o "\"name\":\"beta-$1\"[^}]*" "$work/alpha-$1.events" | tail -n 1 | grep -o '"direct":[a-z]*\(,"relay":"[^"]*"\)\?'; }

declare -A before
# profile_start PATH / profile_stop: perf samples of alpha and beta during
# one transfer, when BRIM_PERF_DIR asks for them.
perf_pids=()
profile_start() {
  [ -n "${BRIM_PERF_DIR:-}" ] || return 0
  mkdir -p "$BRIM_PERF_DIR"
  perf_pids=()
  local node pid
  for node in alpha beta; do
    pid=${!node}
    perf record -F 1999 -p "$pid" -o "$BRIM_PERF_DIR/perf-$1-$node.data" >/dev/null 2>&1 &
    perf_pids+=($!)
    pids+=($!)
  done
  sleep 0.3
}
profile_stop() {
  [ -n "${BRIM_PERF_DIR:-}" ] || return 0
  local pid node
  for pid in "${perf_pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  for node in alpha beta; do
    {
      perf report -i "$BRIM_PERF_DIR/perf-$1-$node.data" --stdio --no-children --sort dso 2>/dev/null
      perf report -i "$BRIM_PERF_DIR/perf-$1-$node.data" --stdio --no-children --percent-limit 0.7 2>/dev/null
    } | grep -v '^#' | grep -v '^$' | head -n 50 >"$BRIM_PERF_DIR/perf-$1-$node.txt" || true
  done
}
cpu_per_gb() { awk -v t="$(($(cpu_ticks "$1") - ${before[$1]}))" -v clk="$clk" -v b="$bytes" \
  'BEGIN { printf "%.1f", t / clk / (b / 1e9) }'; }

# The relay path: UDP off in both nodes.
export LX_DEBUG_ALWAYS_USE_ZEZE=1
pair relay
for pid in "$alpha" "$beta" "$control_pid"; do before[$pid]=$(cpu_ticks "$pid"); done
profile_start relay
mesh=$(send_mbps "$tool" send "127.0.0.1:$port" "$bytes")
profile_stop relay
alpha_cpu=$(cpu_per_gb "$alpha") beta_cpu=$(cpu_per_gb "$beta") control_cpu=$(cpu_per_gb "$control_pid")
alpha_rss=$(peak_rss_kib "$alpha") beta_rss=$(peak_rss_kib "$beta") control_rss=$(peak_rss_kib "$control_pid")
relay_rtt=$(rtt_us "127.0.0.1:$echo_port")
path=$(path_of relay)
stop_pair

# The same through the same relay over plain HTTP, in the same run, so that
# what TLS costs is a ratio and not a comparison of two noisy runs.
export LX_DEBUG_USE_ZEZE_HTTP=1
pair http
before[$control_pid]=$(cpu_ticks "$control_pid")
mesh_http=$(send_mbps "$tool" send "127.0.0.1:$port" "$bytes")
control_cpu_http=$(cpu_per_gb "$control_pid")
stop_pair
unset LX_DEBUG_USE_ZEZE_HTTP LX_DEBUG_ALWAYS_USE_ZEZE

# The direct path: the first packet sets off discovery; peer lists are
# written every 10 s, so the wait for "direct" allows for that.
pair direct
first_packet
direct=""
if wait_for "$work/alpha-direct.events" '"name":"beta-direct"[^}]*"direct":true' 25; then
  for pid in "$alpha" "$beta" "$control_pid"; do before[$pid]=$(cpu_ticks "$pid"); done
  profile_start direct
  direct=$(send_mbps "$tool" send "127.0.0.1:$port" "$bytes")
  profile_stop direct
  direct_alpha_cpu=$(cpu_per_gb "$alpha") direct_beta_cpu=$(cpu_per_gb "$beta")
  direct_control_cpu=$(cpu_per_gb "$control_pid")
  direct_alpha_rss=$(peak_rss_kib "$alpha") direct_beta_rss=$(peak_rss_kib "$beta")
  direct_rtt=$(rtt_us "127.0.0.1:$echo_port")
  direct_path=$(path_of direct)
fi
stop_pair

# --- first packet to a trusted direct path ------------------------------------
to_direct=""
if [ -n "$direct" ]; then
  times=()
  for ((i = 1; i <= directs; i++)); do
    pair "fresh$i"
    t0=$(date +%s%N)
    first_packet
    wait_for "$work/alpha-fresh$i.log" 'magicsock: disco: node .* now using ' 20 ||
      die "alpha-fresh$i found no direct path: $(tail -n 20 "$work/alpha-fresh$i.log")"
    times+=($((($(date +%s%N) - t0) / 1000000)))
    stop_pair
  done
  to_direct=$(printf '%s\n' "${times[@]}" | median)
fi

# --- start to "up" --------------------------------------------------------------
times=()
for ((i = 1; i <= startups; i++)); do
  t0=$(date +%s%N)
  start_node "start-$i"
  wait_up "start-$i"
  times+=($((($(date +%s%N) - t0) / 1000000)))
  kill -INT "$node_pid"
  wait "$node_pid" || die "start-$i did not stop with status 0"
done
startup=$(printf '%s\n' "${times[@]}" | median)

# --- wireguard-go between two network namespaces ------------------------------
wggo=""
wg_reason=""
if [ "$(id -u)" != 0 ]; then
  wg_reason="needs root"
else
  for t in wireguard-go wg ip; do command -v "$t" >/dev/null || wg_reason="$t is not installed"; done
fi
if [ -z "$wg_reason" ]; then
  a="brimbench-a-$$" b="brimbench-b-$$"
  ip netns add "$a" && namespaces+=("$a")
  ip netns add "$b" && namespaces+=("$b")
  ip link add "bba$$" type veth peer name "bbb$$"
  ip link set "bba$$" netns "$a"
  ip link set "bbb$$" netns "$b"
  ip -n "$a" addr add 10.231.0.1/24 dev "bba$$"
  ip -n "$b" addr add 10.231.0.2/24 dev "bbb$$"
  for ns in "$a" "$b"; do
    ip -n "$ns" link set lo up
    ip -n "$ns" link set "$([ "$ns" = "$a" ] && echo "bba$$" || echo "bbb$$")" up
  done
  # Interface names must be unique: wireguard-go keeps its control sockets
  # in the shared /var/run/wireguard whatever the namespace.
  (umask 077 && wg genkey >"$work/a.key" && wg genkey >"$work/b.key")
  for side in a b; do
    ns=${!side}
    ip netns exec "$ns" env WG_PROCESS_FOREGROUND=1 wireguard-go "wgb$side$$" >"$work/wg-$side.log" 2>&1 &
    pids+=($!)
  done
  for side in a b; do
    ns=${!side}
    for ((i = 0; i < 100; i++)); do [ -S "/var/run/wireguard/wgb$side$$.sock" ] && break; sleep 0.05; done
  done
  ip netns exec "$a" wg set "wgba$$" private-key "$work/a.key" listen-port 51901 \
    peer "$(wg pubkey <"$work/b.key")" allowed-ips 10.232.0.2/32 endpoint 10.231.0.2:51902
  ip netns exec "$b" wg set "wgbb$$" private-key "$work/b.key" listen-port 51902 \
    peer "$(wg pubkey <"$work/a.key")" allowed-ips 10.232.0.1/32 endpoint 10.231.0.1:51901
  ip -n "$a" addr add 10.232.0.1/24 dev "wgba$$"
  ip -n "$b" addr add 10.232.0.2/24 dev "wgbb$$"
  ip -n "$a" link set "wgba$$" mtu 1420 up
  ip -n "$b" link set "wgbb$$" mtu 1420 up
  start_sink 10.232.0.2:5201 ip netns exec "$b"
  wggo=$(send_mbps ip netns exec "$a" "$tool" send "$sink" "$bytes")
fi

# --- report -------------------------------------------------------------------
ratio() { awk -v x="$1" -v y="$2" 'BEGIN { if (y > 0) printf "%.4f", x / y; else print "-" }'; }
echo
printf '%-34s %10s %12s\n' "path" "MB/s" "/ loopback"
printf '%-34s %10s %12s\n' "loopback TCP" "$loopback" "1.0000"
printf '%-34s %10s %12s\n' "brimfolio-net, relay path (TLS)" "$mesh" "$(ratio "$mesh" "$loopback")"
printf '%-34s %10s %12s\n' "brimfolio-net, relay over HTTP" "$mesh_http" "$(ratio "$mesh_http" "$loopback")"
if [ -n "$direct" ]; then
  printf '%-34s %10s %12s\n' "brimfolio-net, direct UDP path" "$direct" "$(ratio "$direct" "$loopback")"
else
  echo "brimfolio-net, direct UDP path: none (alpha never listed beta as direct)"
fi
if [ -n "$wggo" ]; then
  printf '%-34s %10s %12s\n' "wireguard-go, two namespaces" "$wggo" "$(ratio "$wggo" "$loopback")"
  echo "brimfolio-net / wireguard-go: relay path $(ratio "$mesh" "$wggo")${direct:+, direct path $(ratio "$direct" "$wggo")}"
else
  echo "wireguard-go: skipped ($wg_reason)"
fi
[ -n "$direct" ] && echo "direct / relay path (TLS): $(ratio "$direct" "$mesh")"
echo "paths as alpha saw them: relay pair ${path:-unknown}; direct pair ${direct_path:-unknown}"
echo
printf '%-34s %14s %14s\n' "process" "CPU s per GB" "peak RSS MiB"
printf '%-34s %14s %14s\n' "relay: alpha (connect, sender)" "$alpha_cpu" "$((alpha_rss / 1024))"
printf '%-34s %14s %14s\n' "relay: beta (serve, receiver)" "$beta_cpu" "$((beta_rss / 1024))"
printf '%-34s %14s %14s\n' "relay: brimfolio-control" "$control_cpu" "$((control_rss / 1024))"
printf '%-34s %14s\n' "relay over HTTP: brimfolio-control" "$control_cpu_http"
if [ -n "$direct" ]; then
  printf '%-34s %14s %14s\n' "direct: alpha (connect, sender)" "$direct_alpha_cpu" "$((direct_alpha_rss / 1024))"
  printf '%-34s %14s %14s\n' "direct: beta (serve, receiver)" "$direct_beta_cpu" "$((direct_beta_rss / 1024))"
  printf '%-34s %14s\n' "direct: brimfolio-control" "$direct_control_cpu"
fi
echo "relay over TLS / over HTTP: $(ratio "$mesh" "$mesh_http") of the throughput, $(ratio "$control_cpu" "$control_cpu_http") of the relay's CPU per GB"
echo
echo "1-byte echo round trip, median of $roundtrips (us): loopback $loopback_rtt, relay path $relay_rtt, direct path ${direct_rtt:--}"
echo "first packet to a trusted direct path over $directs fresh pairs: ${to_direct:-none}"
echo "start to \"up\" over $startups starts: $startup"
