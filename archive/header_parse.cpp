// Placeholder until this unit is written.
#include "archive/header_parse.h"
ResultCode parse_header(ArchiveDatabase *, HeaderCursor *) { return RC_ERROR_UNSUPPORTED; }
