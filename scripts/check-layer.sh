#!/usr/bin/env bash
# Outside the compatibility layer no code reads errno or calls the POSIX
# file, socket or process functions: the platform code goes through win32::.
# String literals and // comments are blanked before matching, so messages
# such as "bind() failed" are fine.
cd "$(dirname "$0")/.."
funcs='open|openat|creat|close|read|write|pread|pwrite|readv|writev|lseek|ftruncate|fsync|fdatasync|unlink|unlinkat|rename|renameat|renameat2|link|symlink|mkdir|rmdir|opendir|readdir|closedir|stat|fstat|lstat|fstatat|access|chmod|fchmod|chown|futimens|utimensat|dup|dup2|dup3|pipe|pipe2|mmap|munmap|socket|socketpair|bind|listen|accept|accept4|connect|recv|send|recvfrom|sendto|recvmsg|sendmsg|setsockopt|getsockopt|getsockname|getpeername|shutdown|fcntl|ioctl|poll|ppoll|select|epoll_create1|epoll_ctl|epoll_wait|eventfd|fork|vfork|execv|execve|execvp|waitpid|kill|dlopen|dlsym|dlclose|getenv|setenv|unsetenv'
files=$(find src -name '*.cpp' -o -name '*.h' | grep -v '^src/platform/win32/' | sort)
# a call is the name, bare or "::"-qualified, not preceded by an identifier
# character, "." or "->" (so win32::read and obj.read pass)
hits=$(FUNCS="$funcs" perl -ne '
    BEGIN { $f = $ENV{FUNCS}; }
    my $l = $_;
    $l =~ s/"(?:[^"\\]|\\.)*"/""/g;
    $l =~ s/\x27(?:[^\x27\\]|\\.)*\x27/\x27\x27/g;
    $l =~ s{//.*}{};
    next if $l =~ m{^\s*(/?\*)};
    print "$ARGV:$.: $_" if $l =~ /\berrno\b|(^|[^_a-zA-Z0-9.>:])(::)?($f)\s*\(/;
    close ARGV if eof;' $files)
if [ -n "$hits" ]; then
  echo "POSIX calls or errno outside src/platform/win32/:"
  echo "$hits"
  exit 1
fi
echo "layer check: ok"
