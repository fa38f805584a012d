// SPDX-License-Identifier: MIT
// The closing flush of a run of x: the queue settled, then what the run
// made brought to storage and the flush's errors read before it says OK
// (docs/writing.md).

#include <fcntl.h>
#include <unistd.h>

#include "extractor/platform.h"
#include "extractor/output_writer.h"

// The write-back of a file that the run holds open: waited for, its error
// read, then closed (some file systems, NFS among them, report a failed
// write-back at close).
static ResultCode wait_and_close(int fd)
{
    ResultCode rc = fs_wait_writeback(fd) != 0 ? RC_ERROR_WRITE : RC_OK;
    if (close(fd) != 0)
        rc = RC_ERROR_WRITE;
    return rc;
}

// The oldest kept new file waited for and closed.
static ResultCode wait_oldest(OutputState *state)
{
    int fd = state->pending[state->pending_first];
    state->pending_first = (state->pending_first + 1) % PENDING_MAX;
    state->pending_count--;
    return wait_and_close(fd);
}

ResultCode keep_new_file(OutputState *state, int fd)
{
    ResultCode rc = state->pending_count == PENDING_MAX ? wait_oldest(state) : RC_OK;
    state->pending[(state->pending_first + state->pending_count++) % PENDING_MAX] = fd;
    return rc;
}

ResultCode wait_new_files(OutputState *state)
{
    ResultCode rc = RC_OK;
    while (state->pending_count != 0) {
        if (wait_oldest(state) != RC_OK)
            rc = RC_ERROR_WRITE;
    }
    return rc;
}

ResultCode finish_output(OutputState *state)
{
    ResultCode rc = settle_replacements(state);
    ResultCode waited = wait_new_files(state);
    if (rc == RC_OK)
        rc = waited;
    if (rc != RC_OK || !state->wrote)
        return rc;
    // The closing flush. A journal that aborted turns the file system
    // read-only and fails the fsync of what it held: both are read.
    int fd = fs_open_read(".");
    if (state->flush_all || fd < 0)
        fs_sync_all();
    else if (fs_sync_fs(fd) != 0)
        rc = RC_ERROR_WRITE;
    FreeSpace space;
    if ((fd >= 0 && fs_sync_file(fd) != 0) || (fs_free_space(&space) == 0 && space.read_only))
        rc = RC_ERROR_WRITE;
    close(fd);
    return rc;
}
