#pragma once
// The names a header needs to declare a record's field table; the table itself is built with json_decode.h.

namespace quilm::base::json {

struct RecordSpec;
template <class T>
struct Type;

}  // namespace quilm::base::json
