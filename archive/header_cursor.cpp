// Placeholder until this unit is written.
#include "archive/header_cursor.h"
ResultCode read_byte(HeaderCursor *, uint8_t *) { return RC_ERROR_ARCHIVE; }
ResultCode read_u32(HeaderCursor *, uint32_t *) { return RC_ERROR_ARCHIVE; }
ResultCode read_number(HeaderCursor *, uint64_t *) { return RC_ERROR_ARCHIVE; }
ResultCode read_number32(HeaderCursor *, uint32_t *) { return RC_ERROR_ARCHIVE; }
ResultCode skip_data(HeaderCursor *) { return RC_ERROR_ARCHIVE; }
ResultCode wait_attribute(HeaderCursor *, uint64_t) { return RC_ERROR_ARCHIVE; }
ResultCode read_bit_vector(HeaderCursor *, uint32_t, uint8_t **) { return RC_ERROR_ARCHIVE; }
ResultCode read_defined_vector(HeaderCursor *, uint32_t, uint8_t **) { return RC_ERROR_ARCHIVE; }
ResultCode read_digests(HeaderCursor *, uint32_t, uint8_t **, uint32_t **) { return RC_ERROR_ARCHIVE; }
