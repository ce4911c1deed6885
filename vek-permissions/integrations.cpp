// Calendar, contacts, mail and health entry points: date arguments, the mail request, the
// backend call and the answer value; the error texts of these answers.
#include "vek-permissions/integrations.hpp"

#include <fmt/format.h>

#include "vek-permissions/backend/detail/integrations.hpp"
#include "vek-permissions/detail/integration_json.hpp"

namespace vek::permissions {

namespace {

// The envelope's fields joined to the payload's; the object orders all keys by bytes.
template <class P, class E>
FfiAnswer answer(const std::expected<IntegrationResult<P>, E>& result) {
  // The failure branch has to come first, because payload may be read only from a result that
  // holds a value. Both error families fit this template since it asks them just for kind and
  // message().
  if (!result) return std::unexpected(ffi_error_text(code_of(result.error().kind), result.error().message()));
  json::Value v = json::to_value(result->payload);
  // The reference points into v, so the inserts below change the value that is returned. The
  // payload must therefore serialize to an object. An envelope field would replace a payload field
  // of the same name.
  json::Object& o = v.as_object();
  o.insert_or_assign("available", json::Value(result->available));
  o.insert_or_assign("backend", json::Value(result->backend));
  // An absent reason is written as null, so the key is present in every successful answer.
  o.insert_or_assign("reason", result->reason ? json::Value(*result->reason) : json::Value());
  return v;
}

template <class T, class Parse>
Result<std::pair<T, T>> parse_range(std::string_view start, std::string_view end, Parse parse) {
  auto s = parse(start);
  // The prefix tells the caller which argument failed, since the parser's own text is the same for
  // both.
  if (!s) return fail(s.error().wrapped("parse start: "));
  auto e = parse(end);
  if (!e) return fail(e.error().wrapped("parse end: "));
  // The two values are not compared: a start of 2024-03-02 with an end of 2024-03-01 is returned
  // in that order as a success.
  return std::pair<T, T>{*s, *e};
}

}  // namespace

std::string_view code_of(BackendErrorKind kind) {
  // With no default label, compilers can warn when a new kind lacks a case; the return after the
  // switch covers a value outside the enumerators.
  switch (kind) {
    case BackendErrorKind::unavailable: return "unavailable";
    case BackendErrorKind::backend: return "backend";
    case BackendErrorKind::not_implemented: return "not_implemented";
  }
  return "backend";
}

namespace {

// The kinds' messages of one error family; "not yet implemented: {}" is shared.
std::string family_message(BackendErrorKind kind, std::string_view text, std::string_view unavailable,
                           std::string_view failed) {
  // The two family texts are used for their own kinds only; not_implemented leaves the switch for
  // the shared sentence. The kind backend with text "x" and failed "health backend error" gives
  // "health backend error: x".
  switch (kind) {
    case BackendErrorKind::unavailable: return fmt::format("{}: {}", unavailable, text);
    case BackendErrorKind::backend: return fmt::format("{}: {}", failed, text);
    case BackendErrorKind::not_implemented: break;
  }
  return fmt::format("not yet implemented: {}", text);
}

}  // namespace

std::string IntegrationError::message() const {
  return family_message(kind, text, "backend not available", "integration backend error");
}

std::string HealthError::message() const {
  return family_message(kind, text, "health backend not available", "health backend error");
}

Result<std::pair<Timestamp, Timestamp>> parse_instant_range(std::string_view start, std::string_view end) {
  return parse_range<Timestamp>(start, end, parse_rfc3339);
}

Result<std::pair<CalendarDate, CalendarDate>> parse_date_range(std::string_view start, std::string_view end) {
  // The whole text must be a date: "2024-03-01T00:00:00Z" fails with "trailing input" instead of
  // being cut to its day.
  return parse_range<CalendarDate>(start, end, parse_ymd);
}

FfiAnswer calendar_list() { return answer(backend::eventkit::list_calendars()); }

FfiAnswer calendar_events(Timestamp start, Timestamp end, const std::vector<std::string>& calendar_ids) {
  return answer(backend::eventkit::list_events(start, end, calendar_ids));
}

FfiAnswer contacts_containers() { return answer(backend::contacts_framework::list_containers()); }

FfiAnswer contacts_find(const std::string& query, uint64_t limit, const std::vector<std::string>& container_ids) {
  // The limit goes on as given, zero included, and the id list may be empty; no argument is
  // checked at this level.
  return answer(backend::contacts_framework::find_contacts(query, limit, container_ids));
}

FfiAnswer mail_accounts() { return answer(backend::imap_smtp::list_accounts()); }

FfiAnswer mail_inbox(const std::vector<std::string>& account_ids) {
  return answer(backend::imap_smtp::summarize_inboxes(account_ids));
}

FfiAnswer mail_send(std::string_view send_request_json) {
  // The request is read completely before the backend is called, so malformed text can never lead
  // to a partly handled send.
  auto request = json::read_text<SendRequest>(send_request_json);
  // The code "parse" lies outside what code_of returns, which lets a caller tell a bad request
  // from a backend failure.
  if (!request) return std::unexpected(ffi_error_text("parse", fmt::format("parse SendRequest: {}", request.error().text())));
  // The fields are not inspected here; draft_only and the recipient lists reach the backend inside
  // the request.
  return answer(backend::imap_smtp::send(*request));
}

FfiAnswer health_status() { return answer(backend::healthkit::status()); }

FfiAnswer health_sleep(Timestamp start, Timestamp end) { return answer(backend::healthkit::sleep_windows(start, end)); }

FfiAnswer health_workouts(Timestamp start, Timestamp end) { return answer(backend::healthkit::workouts(start, end)); }

FfiAnswer health_activity(CalendarDate start, CalendarDate end) {
  return answer(backend::healthkit::daily_activity(start, end));
}

}  // namespace vek::permissions
