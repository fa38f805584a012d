// Placeholder until this unit is written.
#include "extract/folder_decoder.h"
bool is_main_coder(const CoderInfo *) { return false; }
ResultCode decode_folder(const Folder *, const uint64_t *, ArchiveStream *, uint64_t, uint8_t *, uint32_t)
{
    return RC_ERROR_UNSUPPORTED;
}
