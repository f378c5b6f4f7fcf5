# Sourced by benchmark scripts: starts nginx on a free loopback port serving "$work/www" and sets
# $port. The caller's trap stops it through "$work/nginx.pid".
start_loopback_nginx() {
  mkdir -p "$work/www" "$work/logs"
  # nginx workers run as an unprivileged user: they must be able to read the folder.
  chmod 755 "$work" "$work/www"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat > "$work/nginx.conf" <<CONF
daemon on; worker_processes 2; pid $work/nginx.pid; error_log $work/logs/error.log;
events {}
http { access_log off; sendfile on; client_body_temp_path $work/t1; proxy_temp_path $work/t2;
  fastcgi_temp_path $work/t3; uwsgi_temp_path $work/t4; scgi_temp_path $work/t5;
  server { listen 127.0.0.1:$port; root $work/www; } }
CONF
  /usr/sbin/nginx -p "$work" -e "$work/logs/error.log" -c "$work/nginx.conf"
  until curl -s -o /dev/null "http://127.0.0.1:$port/"; do sleep 0.1; done
}
