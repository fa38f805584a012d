// Placeholder until this unit is written.
#include "extract/item_extract.h"
ResultCode extract_item(const ArchiveDatabase *, ArchiveStream *, uint32_t, FolderCache *, uint32_t *, uint32_t *)
{
    return RC_ERROR_UNSUPPORTED;
}
