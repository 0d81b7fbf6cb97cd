/*
 * Started by the layer tests with descriptors 0-2 closed.  Exits 0 when
 * the layer reopened them on /dev/null before main and keeps every handle
 * it hands out above them; any other status names the failed check.
 *
 * Argument: a scratch directory to create a file in.
 */
#include "win32.h"

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

int
main(int argc, char **argv)
{
    struct stat  null_st, st;

    if (argc < 2 || stat("/dev/null", &null_st) != 0) {
        return 10;
    }

    for (int fd = 0; fd <= 2; fd++) {
        if (fstat(fd, &st) != 0) {
            return 20 + fd;
        }
        if (!S_ISCHR(st.st_mode) || st.st_rdev != null_st.st_rdev) {
            return 30 + fd;
        }
    }

    std::u16string  name;

    for (unsigned char c : std::string(argv[1]) + "/f") {
        name.push_back((char16_t) c);
    }

    /* even when someone closes a standard descriptor later, a new handle
     * is never 0 (NULL) */
    close(0);

    win32::HANDLE  h = win32::CreateFileW((win32::LPCWSTR) name.c_str(),
                                          win32::GENERIC_WRITE, 0, nullptr,
                                          win32::CREATE_NEW, 0, 0);

    if (h == win32::INVALID_HANDLE_VALUE) {
        return 40;
    }
    if (h < 3) {
        return 41;
    }
    if (fcntl(0, F_GETFD) != -1) {
        return 42;
    }
    win32::CloseHandle(h);
    return 0;
}
