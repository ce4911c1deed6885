// The OS-service methods of VekRuntime: the secret store, permissions, accounts, and the
// calendar, contacts, mail and health entry points. All run on the calling thread with the
// interpreter lock held; none uses the runtime's state.
#include "records/json/write.hpp"
#include "vek-permissions/accounts.hpp"
#include "vek-permissions/integrations.hpp"
#include "vek-permissions/permissions.hpp"
#include "vek-permissions/secret_entry.hpp"
#include "vek-python/entry.hpp"

namespace vek::py {

namespace {

// The answer as compact JSON text, or RuntimeError with the error answer text.
PyObject* reply(const permissions::FfiAnswer& answer) {
  if (!answer) return raise_runtime(answer.error());
  return from_str(json::to_text(*answer));
}

// An absent or None id list is an empty one.
std::optional<std::vector<std::string>> id_list(PyObject* o, const char* name) {
  if (!o) return std::vector<std::string>{};
  return to_str_list(o, name);
}

// The start and end texts of a date method, converted in that order.
std::optional<std::pair<std::string, std::string>> start_and_end(const std::vector<PyObject*>& args, const char* start_name,
                                                                 const char* end_name) {
  auto start = to_str(args[0], start_name);
  if (!start) return std::nullopt;
  auto end = to_str(args[1], end_name);
  if (!end) return std::nullopt;
  return std::pair{std::move(*start), std::move(*end)};
}

// A method of a start and an end only: converted, read by `parse` (ValueError), then asked.
template <class Parse, class Entry>
PyObject* over_range(const std::vector<PyObject*>& args, const char* start_name, const char* end_name, Parse parse,
                     Entry entry) {
  auto texts = start_and_end(args, start_name, end_name);
  if (!texts) return nullptr;
  auto range = parse(texts->first, texts->second);
  if (!range) return raise(range.error());
  return reply(entry(range->first, range->second));
}

}  // namespace

// ---- secret store ----

namespace {

// Converts the key, then the optional service, and asks `entry` with them.
template <class Entry>
PyObject* at_address(PyObject* key_arg, PyObject* service_arg, Entry entry) {
  auto key = to_str(key_arg, "key");
  if (!key) return nullptr;
  auto service = to_opt_str(service_arg, "service");
  if (!service) return nullptr;
  return reply(entry(*service, *key));
}

}  // namespace

VEK_ENTRY(secret_available) { return from_str(json::to_text(permissions::secret_available())); }

VEK_ENTRY(secret_get) { return at_address(args[0], args[1], permissions::secret_get); }

VEK_ENTRY(secret_put) {
  auto key = to_str(args[0], "key");
  if (!key) return nullptr;
  auto value = to_str(args[1], "value");
  if (!value) return nullptr;
  auto service = to_opt_str(args[2], "service");
  if (!service) return nullptr;
  return reply(permissions::secret_put(*service, *key, *value));
}

VEK_ENTRY(secret_delete) { return at_address(args[0], args[1], permissions::secret_delete); }

VEK_ENTRY(secret_status) { return at_address(args[0], args[1], permissions::secret_status); }

// ---- permissions ----

namespace {

// Converts the domain, then the optional target, and asks `entry` with them.
template <class Entry>
PyObject* for_domain(const std::vector<PyObject*>& args, Entry entry) {
  auto domain = to_str(args[0], "domain");
  if (!domain) return nullptr;
  auto target = to_opt_str(args[1], "target_bundle_id");
  if (!target) return nullptr;
  return reply(entry(*domain, *target));
}

}  // namespace

VEK_ENTRY(permission_status) { return for_domain(args, permissions::permission_status); }

VEK_ENTRY(permission_request) { return for_domain(args, permissions::permission_request); }

VEK_ENTRY(permission_explain) { return for_domain(args, permissions::permission_explain); }

VEK_ENTRY(permission_domains) { return from_str(json::to_text(permissions::permission_domains())); }

// ---- accounts ----

VEK_ENTRY(accounts_list) { return reply(permissions::accounts_list()); }

VEK_ENTRY(accounts_open) {
  // Checked, not used: every call opens the same pane.
  if (!to_opt_str(args[0], "account_id")) return nullptr;
  return reply(permissions::accounts_open());
}

// ---- calendar, contacts, mail, health ----

VEK_ENTRY(calendar_list) { return reply(permissions::calendar_list()); }

VEK_ENTRY(calendar_events) {
  auto texts = start_and_end(args, "start_rfc3339", "end_rfc3339");
  if (!texts) return nullptr;
  auto ids = id_list(args[2], "calendar_ids");
  if (!ids) return nullptr;
  auto range = permissions::parse_instant_range(texts->first, texts->second);
  if (!range) return raise(range.error());
  return reply(permissions::calendar_events(range->first, range->second, *ids));
}

VEK_ENTRY(contacts_containers) { return reply(permissions::contacts_containers()); }

VEK_ENTRY(contacts_find) {
  auto query = to_str(args[0], "query");
  if (!query) return nullptr;
  uint64_t limit = 50;
  if (args[1]) {
    auto given = to_u64(args[1], "limit");
    if (!given) return nullptr;
    limit = *given;
  }
  auto ids = id_list(args[2], "container_ids");
  if (!ids) return nullptr;
  return reply(permissions::contacts_find(*query, limit, *ids));
}

VEK_ENTRY(mail_accounts) { return reply(permissions::mail_accounts()); }

VEK_ENTRY(mail_inbox) {
  auto ids = id_list(args[0], "account_ids");
  if (!ids) return nullptr;
  return reply(permissions::mail_inbox(*ids));
}

VEK_ENTRY(mail_send) {
  auto request = to_str(args[0], "send_request_json");
  if (!request) return nullptr;
  return reply(permissions::mail_send(*request));
}

VEK_ENTRY(health_status) { return reply(permissions::health_status()); }

VEK_ENTRY(health_sleep) {
  return over_range(args, "start_rfc3339", "end_rfc3339", permissions::parse_instant_range, permissions::health_sleep);
}

VEK_ENTRY(health_workouts) {
  return over_range(args, "start_rfc3339", "end_rfc3339", permissions::parse_instant_range, permissions::health_workouts);
}

VEK_ENTRY(health_activity) {
  return over_range(args, "start_ymd", "end_ymd", permissions::parse_date_range, permissions::health_activity);
}

}  // namespace vek::py
