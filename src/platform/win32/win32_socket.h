#ifndef VLN_WIN32_SOCKET_H
#define VLN_WIN32_SOCKET_H

#include "win32_base.h"

#endif
