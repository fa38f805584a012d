// Placeholder until this unit is written.
#include "archive/archive_stream.h"
ResultCode stream_seek(ArchiveStream *, uint64_t) { return RC_ERROR_READ; }
ResultCode stream_look_ahead(ArchiveStream *, const uint8_t **, uint32_t *) { return RC_ERROR_READ; }
void stream_skip(ArchiveStream *, uint32_t) {}
ResultCode stream_read_exact(ArchiveStream *, uint8_t *, uint32_t) { return RC_ERROR_READ; }
