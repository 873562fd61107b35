#!/usr/bin/env bash
# /health requests per second against the agent and, in the same run, nginx
# serving a static file of the same size on another loopback port.
# Usage: bench/app/health_vs_nginx.sh [path-to-orvo-agent]
set -euo pipefail
bin=${1:-build/bench/src/app/orvo-agent}
secs=${ORVO_BENCH_SECONDS:-10}
conns=${ORVO_BENCH_CONNECTIONS:-50}
work=$(mktemp -d)
cleanup() { kill "${agent_pid:-}" "${nginx_pid:-}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
agent_port=$(free_port); nginx_port=$(free_port)

mkdir -p "$work/home/ui" "$work/nginx/logs" "$work/www"
ORVO_HOME="$work/home" PORT=$agent_port LOCALAPPDATA="$work/local" PROGRAMDATA="$work/pd" \
  "$bin" run >"$work/agent.log" 2>&1 &
agent_pid=$!
for _ in $(seq 200); do curl -fs "http://127.0.0.1:$agent_port/health" >/dev/null && break; sleep 0.05; done
curl -fs "http://127.0.0.1:$agent_port/health" >"$work/www/health"

cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
error_log $work/nginx/logs/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /health { root $work/www; default_type application/json; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$nginx_port/health" >/dev/null && break; sleep 0.05; done

rate() { wrk -t2 -c"$conns" -d"${secs}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
agent_rps=$(rate "http://127.0.0.1:$agent_port/health")
nginx_rps=$(rate "http://127.0.0.1:$nginx_port/health")
printf '/health: orvo-agent %s req/s, nginx (1 worker, same-size file) %s req/s, ratio %.2f (target >= 0.80)\n' \
  "$agent_rps" "$nginx_rps" "$(echo "$agent_rps / $nginx_rps" | bc -l)"
