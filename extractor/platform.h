// The few system entry points whose binding differs between the device's
// C library and the build machine's.
#pragma once

#include <stdint.h>

struct PathStatus {
    uint32_t mode;  // st_mode of the object itself (links are not followed)
};

// lstat: 0 on success, -1 with errno set on failure.
int path_lstat(const char *path, PathStatus *status);

// Signals whose default action would end the run without a word: SIGPIPE
// when the reader of standard output has gone (installer | head), SIGXFSZ
// under a file-size limit. Ignored, the write fails instead: console text
// is lost as any failed console write is, and a file write becomes
// RC_ERROR_WRITE.
void ignore_write_signals();
