// The build machine's C library: its ordinary entry points.
#include "extractor/platform.h"

#include <sys/stat.h>

int path_lstat(const char *path, PathStatus *status)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return -1;
    status->mode = st.st_mode;
    return 0;
}

#include <signal.h>

void ignore_write_signals()
{
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}
