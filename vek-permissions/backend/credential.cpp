// The credential wrapper over libsecret's Secret Service client. Only the service API is used
// (never libsecret's file backend), so a missing service is a failure, not a fallback.
#include "vek-permissions/backend/detail/credential.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "vek-base/utf8.hpp"

namespace vek::permissions::backend {

namespace {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct TableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using ItemList = std::unique_ptr<GList, ItemListFree>;

// Items are matched on the two attributes alone, whichever program stored them.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "vek.runtime.GenericPassword",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

std::unexpected<CredentialFailure> failure(CredentialFailureKind kind, std::string description) {
  return std::unexpected(CredentialFailure{kind, std::move(description)});
}

// An unreachable bus or service and a locked or missing collection mean the storage cannot be
// used; anything else the service reports is a platform failure.
std::unexpected<CredentialFailure> failure(GError* raw) {
  ErrorPtr e(raw);
  if (!e) return failure(CredentialFailureKind::platform_failure, "the secret service failed without a reason");
  bool no_access = e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR ||
                   (e->domain == SECRET_ERROR && (e->code == SECRET_ERROR_IS_LOCKED || e->code == SECRET_ERROR_NO_SUCH_OBJECT));
  return failure(no_access ? CredentialFailureKind::no_storage_access : CredentialFailureKind::platform_failure,
                 e->message ? e->message : "unknown error");
}

// Lets go of libsecret's shared proxy on a closed connection. The bus connection the proxy
// used is shared too, and is made anew only once nothing holds it; the last holds are sources
// queued on the default main context, which no loop of this process runs. They are dispatched
// here unless a loop owns the context, which then dispatches them itself.
void drop_closed_service() {
  secret_service_disconnect();
  GMainContext* context = g_main_context_default();
  if (!g_main_context_acquire(context)) return;
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_release(context);
}

// The shared proxy, made afresh once when the bus has closed the connection under it (every
// call on a closed connection fails at once). The shared connection would raise SIGTERM in
// the process when the bus ends it, once the sources above are dispatched: a lost bus is a
// failure of the store, not the end of the program.
CredentialResult<ServicePtr> connect() {
  for (int attempt = 0;; ++attempt) {
    GError* err = nullptr;
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err));
    if (!service) return failure(err);
    GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service.get()));
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    if (attempt > 0 || !g_dbus_connection_is_closed(bus)) return service;
    service.reset();
    drop_closed_service();
  }
}

// The attribute table borrows the texts, which outlive each call.
TablePtr attributes(const std::string& service, const std::string& account) {
  GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(t, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(t, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return TablePtr(t);
}

// The items at one address, with the service connection that found them.
struct Found {
  ServicePtr service;
  TablePtr attributes;
  ItemList items;
  unsigned count = 0;
  SecretItem* first() const { return SECRET_ITEM(items.get()->data); }
};

CredentialResult<Found> find(const std::string& service, const std::string& account, bool load_secrets) {
  auto svc = connect();
  if (!svc) return std::unexpected(std::move(svc.error()));
  Found found{std::move(*svc), attributes(service, account), nullptr};
  GError* err = nullptr;
  int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
  found.items.reset(secret_service_search_sync(found.service.get(), schema(), found.attributes.get(),
                                               static_cast<SecretSearchFlags>(flags), nullptr, &err));
  if (err) return failure(err);
  found.count = g_list_length(found.items.get());
  return found;
}

std::unexpected<CredentialFailure> no_entry() {
  return failure(CredentialFailureKind::no_entry, "no matching entry found in the secret service");
}
std::unexpected<CredentialFailure> ambiguous(unsigned count) {
  return failure(CredentialFailureKind::ambiguous, fmt::format("{} matching entries found in the secret service", count));
}

// An empty part, or one that a NUL would cut short, cannot address an item.
std::optional<CredentialFailure> check_attribute(std::string_view name, std::string_view value) {
  if (value.empty()) return CredentialFailure{CredentialFailureKind::invalid_attribute, fmt::format("the {} is empty", name)};
  if (value.find('\0') != std::string_view::npos)
    return CredentialFailure{CredentialFailureKind::invalid_attribute, fmt::format("the {} contains a NUL character", name)};
  return std::nullopt;
}

}  // namespace

CredentialResult<CredentialEntry> CredentialEntry::open(std::string_view service, std::string_view account) {
  if (auto bad = check_attribute("service", service)) return std::unexpected(std::move(*bad));
  if (auto bad = check_attribute("account", account)) return std::unexpected(std::move(*bad));
  return CredentialEntry(std::string(service), std::string(account));
}

CredentialResult<std::string> CredentialEntry::get_password() const {
  auto found = find(service_, account_, true);
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->count == 0) return no_entry();
  if (found->count > 1) return ambiguous(found->count);
  ValuePtr value(secret_item_get_secret(found->first()));
  if (!value) return failure(CredentialFailureKind::no_storage_access, "the item is locked");
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  std::string_view bytes(data ? data : "", data ? length : 0);
  if (!utf8::is_valid(bytes)) return failure(CredentialFailureKind::bad_encoding, "the stored data is not UTF-8");
  return std::string(bytes);
}

CredentialResult<void> CredentialEntry::set_password(std::string_view password) const {
  if (password.size() > kMaxPasswordBytes)
    return failure(CredentialFailureKind::too_large,
                   fmt::format("the value is {} bytes, more than the {} the secret service takes", password.size(),
                               kMaxPasswordBytes));
  auto found = find(service_, account_, false);
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->count > 1) return ambiguous(found->count);
  ValuePtr value(secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain"));
  GError* err = nullptr;
  gboolean ok = FALSE;
  if (found->count == 1) {
    ok = secret_item_set_secret_sync(found->first(), value.get(), nullptr, &err);
  } else {
    std::string label = fmt::format("{}: {}", service_, account_);
    ok = secret_service_store_sync(found->service.get(), schema(), found->attributes.get(), SECRET_COLLECTION_DEFAULT,
                                   label.c_str(), value.get(), nullptr, &err);
  }
  if (!ok) return failure(err);
  return {};
}

CredentialResult<void> CredentialEntry::delete_credential() const {
  auto svc = connect();
  if (!svc) return std::unexpected(std::move(svc.error()));
  TablePtr attrs = attributes(service_, account_);
  GError* err = nullptr;
  gboolean removed = secret_service_clear_sync(svc->get(), schema(), attrs.get(), nullptr, &err);
  if (err) return failure(err);
  if (!removed) return no_entry();
  return {};
}

}  // namespace vek::permissions::backend
