#ifndef VLN_WIN32_SYNC_H
#define VLN_WIN32_SYNC_H

#include "win32_base.h"

#endif
