// Placeholder until this unit is written.
#include "archive/streams_info.h"
ResultCode read_streams_info(HeaderCursor *, uint64_t *, ArchiveTables *, uint32_t *, uint64_t **, uint8_t **,
                             uint32_t **)
{
    return RC_ERROR_UNSUPPORTED;
}
