#pragma once
// What the store tests of both suites ask of a quilbo-server database about its unread counters.

namespace support {

// The pairs whose unread counter differs from a count of their unread messages (0 when none does;
// a counter of 0 and no unread message agree).
inline constexpr const char* UnreadDrift =
    "SELECT (SELECT count(*) FROM ("
    "  SELECT to_id, from_id, count(*) FROM messages WHERE is_read = 0 GROUP BY to_id, from_id"
    "  EXCEPT SELECT to_id, from_id, n FROM unread WHERE n <> 0)) + (SELECT count(*) FROM ("
    "  SELECT to_id, from_id, n FROM unread WHERE n <> 0"
    "  EXCEPT SELECT to_id, from_id, count(*) FROM messages WHERE is_read = 0 GROUP BY to_id, from_id))";

}  // namespace support
