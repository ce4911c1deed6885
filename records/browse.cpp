// Reading a browse script.
#include "records/browse.hpp"

namespace vek::records {

Result<BrowseScript> BrowseScript::deserialize(std::string_view text) { return json::from_text<BrowseScript>(text); }

}  // namespace vek::records
