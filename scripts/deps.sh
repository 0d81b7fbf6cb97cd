#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need.
set -euo pipefail
pkgs=(g++ cmake ninja-build pkg-config libssl-dev libpcre2-dev zlib1g-dev
      haproxy wrk libfaketime socat coreutils
      php8.2-fpm php8.2-cgi spawn-fcgi fcgiwrap
      libcrypt-dev libgtest-dev googletest clang libclang-rt-14-dev
      python3 python3-pytest python3-pytest-xdist python3-requests
      dovecot-imapd dovecot-pop3d python3-aiosmtpd
      python3-h2 python3-hpack python3-hyperframe nghttp2-client
      python3-grpcio python3-hypercorn
      iproute2 openssl curl gzip
      dnsmasq-base litmus cadaver ffmpeg strace lighttpd python3-hypercorn
      memcached python3-pymemcache uwsgi uwsgi-plugin-python3)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
