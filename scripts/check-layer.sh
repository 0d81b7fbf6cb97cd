#!/usr/bin/env bash
# Outside the compatibility layer no code reads errno or calls the POSIX
# file and socket functions: the platform code goes through win32::.
cd "$(dirname "$0")/.."
pattern='\berrno\b|(^|[^:_a-zA-Z0-9.>])(open|openat|close|read|write|pread|pwrite|unlink|rename|mkdir|rmdir|opendir|readdir|stat|fstat|lstat|socket|bind|listen|accept|accept4|connect|recv|send|recvfrom|sendto|setsockopt|getsockopt|shutdown|fcntl|ioctl|poll|select|dup2)[[:space:]]*\('
hits=$(grep -rnE "$pattern" src --include='*.cpp' --include='*.h' \
       | grep -v '^src/platform/win32/' | grep -vE '^\S+:\s*(/?\*|//)')
if [ -n "$hits" ]; then
  echo "POSIX file/socket calls or errno outside src/platform/win32/:"
  echo "$hits"
  exit 1
fi
echo "layer check: ok"
