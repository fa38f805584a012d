// SPDX-License-Identifier: MIT
// Test seam of the host build's platform layer (extractor/platform_host.cpp;
// the device binary has none). When fs_call_hook is set, every output-tree
// call of the platform layer calls it first, with the call and the name it
// is about to use, so that a test can change the file system at exactly
// that point, as a second process might.
#pragma once

enum FsCall {
    FS_CALL_OPEN_DIR,
    FS_CALL_MAKE_DIR,
    FS_CALL_CREATE_FILE,
    FS_CALL_MAKE_SYMLINK,
    FS_CALL_REMOVE,
    FS_CALL_STATUS_AT,
    FS_CALL_STATUS,
    FS_CALL_SET_MODE,
    FS_CALL_SET_TIMES,
    FS_CALL_SET_MODE_PATH,
    FS_CALL_RENAME,
    FS_CALL_SYNC,
    FS_CALL_READ_LINK,
    FS_CALL_SYNC_ALL,
    FS_CALL_WRITEBACK,   // its wait
    FS_CALL_HOLD_BEGIN,  // the signal hold, begun and ended
    FS_CALL_HOLD_END,
};

// name is null for the calls on a descriptor alone; for a rename it is the
// name being renamed.
extern void (*fs_call_hook)(FsCall call, int dir_fd, const char *name);
