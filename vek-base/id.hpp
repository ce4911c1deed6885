// Random identifiers cut from version-4 UUIDs.
#pragma once

#include <string>

namespace vek {

// A random version-4 UUID in its hyphenated lower-case form (36 characters).
std::string uuid_v4();
// First 12 characters of the 32-digit unhyphenated form: action and proposal ids.
std::string short_id();
// First 10 characters of the hyphenated form: task and task-run ids.
std::string task_id();

}  // namespace vek
