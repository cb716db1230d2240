#!/usr/bin/env bash
# GET /api/service side by side with wrk: through the launcher (with the engine it starts), and
# straight to, or through nginx as a reverse proxy in front of, an engine this script starts with a
# token it knows (the engine answers only requests that carry it); then the launcher's idle memory.
# Goals: launcher throughput >= 0.8 x nginx's, idle resident memory < 10 MB.
# Usage: bench/launcher_proxy.sh <build dir>   (a release build)
set -euo pipefail
build="$(cd "${1:?build dir}" && pwd)"
launcher="$build/launcher/BrindlemarkMail"
engine="$build/engine/brindlemark-engine"
duration="${BENCH_DURATION:-10s}"
connections="${BENCH_CONNECTIONS:-32}"
[ -x "$launcher" ] || { echo "pas de lanceur dans $build" >&2; exit 1; }
[ -x "$engine" ] || { echo "pas de moteur dans $build" >&2; exit 1; }

work="$(mktemp -d)"
launcher_pid=""
engine_pid=""
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null || true
  [ -n "$launcher_pid" ] && kill -TERM "$launcher_pid" 2>/dev/null && wait "$launcher_pid" 2>/dev/null || true
  # The engine ends when its input closes.
  exec 4>&- 2>/dev/null || true
  [ -n "$engine_pid" ] && wait "$engine_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() {  # url, extra curl arguments
  local url="$1"; shift
  for _ in $(seq 1 200); do
    curl -s -o /dev/null -f "$@" "$url" && return 0
    sleep 0.1
  done
  echo "pas de réponse de $url" >&2
  exit 1
}
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

# The launcher and its engine.
launcher_port="$(free_port)"
OLLAMA_HOST=127.0.0.1:1 ANTHROPIC_BASE_URL=http://127.0.0.1:1 \
  "$launcher" --no-browser --port "$launcher_port" --data "$work/data" >"$work/launcher.out" 2>&1 &
launcher_pid=$!
# In through the one-time address the launcher prints, as a user without a browser window is.
address=""
for _ in $(seq 1 200); do
  address="$(sed -n 's/^Adresse de l.interface.* : \(http:[^ ]*\)$/\1/p' "$work/launcher.out" | head -1)"
  [ -n "$address" ] && break
  sleep 0.1
done
cookie="$(curl -s -D - -o /dev/null "$address" | tr -d '\r' |
  sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\).*/\1/p')"
wait_for "http://127.0.0.1:$launcher_port/api/service" -H "Cookie: $cookie"
sleep 2
idle_kb="$(rss_kb "$launcher_pid")"

# An engine of our own, as the launcher starts one: its port, token and key in its environment,
# its standard input a pipe whose end stops it.
engine_port="$(free_port)"
engine_token="$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
mkfifo "$work/engine.in"
exec 4<>"$work/engine.in"
MAIL_PORT="$engine_port" MAIL_TOKEN="$engine_token" MAIL_DATA_DIR="$work/engine-data" \
  MAIL_KEY="$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')" \
  OLLAMA_HOST=127.0.0.1:1 ANTHROPIC_BASE_URL=http://127.0.0.1:1 \
  "$engine" <"$work/engine.in" >"$work/engine.out" 2>&1 4>&- &
engine_pid=$!
wait_for "http://127.0.0.1:$engine_port/api/service" -H "X-Mail-Token: $engine_token"

# nginx in front of that engine, with kept connections and no buffering, like the launcher.
nginx_port="$(free_port)"
mkdir -p "$work/nginx/logs" "$work/nginx/temp"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/temp/body;
  proxy_temp_path $work/nginx/temp/proxy;
  upstream engine { server 127.0.0.1:$engine_port; keepalive 64; }
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      proxy_pass http://engine;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host 127.0.0.1:$engine_port;
      proxy_set_header X-Mail-Token $engine_token;
      proxy_buffering off;
    }
  }
}
CONF
nginx -p "$work/nginx" -e "$work/nginx/logs/error.log" -c "$work/nginx/nginx.conf" 4>&- &
nginx_pid=$!
wait_for "http://127.0.0.1:$nginx_port/api/service"

declare -A rps latency p99
measure() {  # name, url, extra wrk arguments
  local name="$1" url="$2"; shift 2
  wrk -t2 -c"$connections" -d2s "$@" "$url" >/dev/null  # warm-up
  local out
  out="$(wrk -t2 -c"$connections" -d"$duration" --latency "$@" "$url")"
  rps[$name]="$(awk '/^Requests\/sec/ {print $2}' <<<"$out")"
  latency[$name]="$(awk '$1 == "Latency" {print $2; exit}' <<<"$out")"
  p99[$name]="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  if grep -q "Non-2xx" <<<"$out"; then echo "$name : réponses en erreur" >&2; echo "$out" >&2; exit 1; fi
}
measure launcher "http://127.0.0.1:$launcher_port/api/service" -H "Cookie: $cookie"
measure engine "http://127.0.0.1:$engine_port/api/service" -H "X-Mail-Token: $engine_token"
measure nginx "http://127.0.0.1:$nginx_port/api/service"
loaded_kb="$(rss_kb "$launcher_pid")"

printf '\nGET /api/service, wrk -t2 -c%s -d%s\n' "$connections" "$duration"
printf '%-22s %12s %12s %12s\n' "" "requêtes/s" "latence moy." "latence 99%"
for name in launcher engine nginx; do
  case $name in launcher) label="lanceur";; engine) label="moteur en direct";; nginx) label="nginx";; esac
  printf '%-22s %12s %12s %12s\n' "$label" "${rps[$name]}" "${latency[$name]}" "${p99[$name]}"
done
ratio="$(awk -v a="${rps[launcher]}" -v b="${rps[nginx]}" 'BEGIN {printf "%.2f", a / b}')"
printf '\nlanceur / nginx : %s (objectif >= 0.80)\n' "$ratio"
printf 'mémoire du lanceur au repos : %.1f Mo (objectif < 10 Mo), après la charge : %.1f Mo\n' \
  "$(awk -v k="$idle_kb" 'BEGIN {print k / 1024}')" "$(awk -v k="$loaded_kb" 'BEGIN {print k / 1024}')"
awk -v r="$ratio" -v k="$idle_kb" 'BEGIN {
  if (r >= 0.8 && k < 10240) print "objectifs atteints"; else print "OBJECTIF MANQUÉ"
}'

# The rows of scripts/bench's table.
row() {  # measure ours peer ratio goal met(true|false|null)
  python3 -c 'import json, sys; m, o, p, r, g, met = sys.argv[1:]
print("bench-row: " + json.dumps({"measure": m, "ours": o, "peer": p, "ratio": r, "goal": g, "met": json.loads(met)}, ensure_ascii=False))' "$@"
}
met() { awk "BEGIN { print ($1) ? \"true\" : \"false\" }"; }
load="wrk -t2 -c$connections -d$duration"
row "launcher forwarding GET /api/service ($load)" "${rps[launcher]} req/s" "nginx ${rps[nginx]} req/s" \
  "$ratio" "≥ 0.80 × nginx" "$(met "$ratio >= 0.8")"
row "engine alone, GET /api/service ($load)" "${rps[engine]} req/s" "" "" "" null
row "launcher resident memory at rest" "$(awk -v k="$idle_kb" 'BEGIN {printf "%.1f MB", k / 1024}')" "" "" \
  "< 10 MB" "$(met "$idle_kb < 10240")"
