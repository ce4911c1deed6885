// Reading a stored browser session.
#include "records/session.hpp"

namespace vek::records {

Result<SessionBundle> SessionBundle::from_json(std::string_view text) { return json::from_text<SessionBundle>(text); }

}  // namespace vek::records
