#!/usr/bin/env bash
# Two network namespaces joined by a veth pair, each with a default route through it, so that a
# broadcast from one reaches the other and nothing leaves them. Root only.
#
#   netns_pair.sh up NAME      makes NAME-a (10.213.7.1) and NAME-b (10.213.7.2)
#   netns_pair.sh down NAME    removes them (the veth pair goes with them)
#   netns_pair.sh run CMD...   makes a pair whose name is unique to this run, runs CMD inside
#                              NAME-a and removes the pair however CMD ends; CMD sees
#                              QEL_NETNS_SELF, QEL_NETNS_PEER (the namespaces' names) and
#                              QEL_NETNS_SELF_ADDR, QEL_NETNS_PEER_ADDR
#
# Where the pair can't be made, `run` still runs CMD, with QEL_NETNS_UNAVAILABLE set to the reason
# (tests skip on it) and, where the system allows, inside an empty namespace of its own. Names
# carry the PID of the run that made them: a later run removes pairs whose run has gone.
set -u

readonly ADDR_A=10.213.7.1 ADDR_B=10.213.7.2 PREFIX=qelnb

remove_pair() {
  ip netns delete "$1-a" 2>/dev/null
  ip netns delete "$1-b" 2>/dev/null
  return 0
}

remove_orphans() {
  local ns pid
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
    case "$ns" in
      $PREFIX-*-*-a|$PREFIX-*-*-b)
        pid=${ns#$PREFIX-}
        pid=${pid%%-*}
        if ! kill -0 "$pid" 2>/dev/null; then
          ip netns delete "$ns" 2>/dev/null
        fi
        ;;
    esac
  done
}

make_pair() {
  local name=$1
  ip netns add "$name-a" || return 1
  ip netns add "$name-b" || { remove_pair "$name"; return 1; }
  if ! ip link add nb0 netns "$name-a" type veth peer name nb1 netns "$name-b" ||
     ! ip -n "$name-a" link set lo up || ! ip -n "$name-b" link set lo up ||
     ! ip -n "$name-a" addr add "$ADDR_A/24" dev nb0 || ! ip -n "$name-b" addr add "$ADDR_B/24" dev nb1 ||
     ! ip -n "$name-a" link set nb0 up || ! ip -n "$name-b" link set nb1 up ||
     ! ip -n "$name-a" route add default dev nb0 || ! ip -n "$name-b" route add default dev nb1; then
    remove_pair "$name"
    return 1
  fi
}

unavailable() {
  local reason=$1
  shift
  echo "netns_pair: $reason; the namespace tests skip" >&2
  if unshare -rn true 2>/dev/null; then
    exec unshare -rn env QEL_NETNS_UNAVAILABLE="$reason" "$@"
  fi
  exec env QEL_NETNS_UNAVAILABLE="$reason" "$@"
}

cmd=${1:-}
shift || true
case "$cmd" in
  up)
    [ "$(id -u)" = 0 ] || { echo "netns_pair: needs root" >&2; exit 1; }
    make_pair "$1"
    ;;
  down)
    remove_pair "$1"
    ;;
  run)
    [ $# -gt 0 ] || { echo "usage: $0 run CMD..." >&2; exit 2; }
    # Listing a test program's cases touches no network.
    for arg in "$@"; do
      [ "$arg" = --gtest_list_tests ] && exec "$@"
    done
    [ "$(id -u)" = 0 ] || unavailable "not root" "$@"
    command -v ip >/dev/null || unavailable "no ip command (iproute2)" "$@"
    remove_orphans
    trap 'remove_pair "$name"' EXIT
    trap 'exit 130' INT TERM HUP
    # Parallel runs may race on the namespaces' first mount: a failed attempt is tried again.
    made=
    for attempt in 1 2 3; do
      name="$PREFIX-$$-$RANDOM"
      if make_pair "$name"; then made=1; break; fi
      sleep 0.2
    done
    [ -n "$made" ] || { trap - EXIT; unavailable "network namespaces could not be made" "$@"; }
    ip netns exec "$name-a" env QEL_NETNS_SELF="$name-a" QEL_NETNS_PEER="$name-b" \
      QEL_NETNS_SELF_ADDR="$ADDR_A" QEL_NETNS_PEER_ADDR="$ADDR_B" "$@"
    exit $?
    ;;
  *)
    echo "usage: $0 up NAME | down NAME | run CMD..." >&2
    exit 2
    ;;
esac
