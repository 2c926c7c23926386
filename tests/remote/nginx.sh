#!/usr/bin/env bash
# Starts a private nginx on 127.0.0.1 serving a directory, for the remote-input tests and the
# benchmark; source it, then: nginx_start DIR (sets NGINX_PORT, NGINX_LOG), nginx_stop.
# Its access log has one line per request: method, status, body bytes sent, the Range asked.
# nginx_start returns 77 when nginx cannot be run here.

nginx_start() {
  local root="$1"
  NGINX_BIN="$(command -v nginx || echo /usr/sbin/nginx)"
  [ -x "$NGINX_BIN" ] || return 77
  NGINX_DIR="$(mktemp -d)"
  NGINX_LOG="$NGINX_DIR/access.log"
  local attempt
  for attempt in 1 2 3 4 5; do
    NGINX_PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
    cat >"$NGINX_DIR/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $NGINX_DIR/nginx.pid;
error_log $NGINX_DIR/error.log;
events { worker_connections 64; }
http {
  access_log off;
  log_format counts '\$request_method \$status \$body_bytes_sent "\$http_range"';
  client_body_temp_path $NGINX_DIR/body;
  proxy_temp_path $NGINX_DIR/proxy;
  fastcgi_temp_path $NGINX_DIR/fastcgi;
  uwsgi_temp_path $NGINX_DIR/uwsgi;
  scgi_temp_path $NGINX_DIR/scgi;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $root;
    access_log $NGINX_LOG counts;
  }
}
CONF
    "$NGINX_BIN" -p "$NGINX_DIR" -c "$NGINX_DIR/nginx.conf" 2>>"$NGINX_DIR/start.log" &
    NGINX_PID=$!
    local i
    for i in $(seq 1 50); do
      if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$NGINX_PORT),0.2)" 2>/dev/null; then
        return 0
      fi
      kill -0 "$NGINX_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill "$NGINX_PID" 2>/dev/null; wait "$NGINX_PID" 2>/dev/null
  done
  cat "$NGINX_DIR/start.log" "$NGINX_DIR/error.log" >&2 2>/dev/null
  rm -rf "$NGINX_DIR"
  return 77
}

nginx_stop() {
  [ -n "${NGINX_PID:-}" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null
  [ -n "${NGINX_DIR:-}" ] && rm -rf "$NGINX_DIR"
  NGINX_PID=""
  NGINX_DIR=""
}

# Requests and body bytes in the access log so far.
nginx_counts() {
  awk '{ n++; b += $3 } END { printf "%.0f %.0f\n", n, b }' "$NGINX_LOG"
}

# Run as a program: nginx.sh serve DIR prints the port and the access log's path, serves until its
# standard input closes, then stops nginx (for tests in other languages).
if [ "${BASH_SOURCE[0]}" = "$0" ] && [ "${1:-}" = serve ]; then
  nginx_start "$2" || exit $?
  echo "$NGINX_PORT $NGINX_LOG"
  cat >/dev/null
  nginx_stop
fi
