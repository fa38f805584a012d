// The few system entry points whose binding differs between the device's
// C library and the build machine's.
#pragma once

#include <stdint.h>

struct PathStatus {
    uint32_t mode;  // st_mode of the object itself (links are not followed)
};

// lstat: 0 on success, -1 with errno set on failure.
int path_lstat(const char *path, PathStatus *status);
