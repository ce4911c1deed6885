// Permission statuses and the texts that explain them. The browser test looks at the file
// system and "PATH" at the moment of the call.
#include "vek-permissions/backend/detail/macos.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "vek-base/utf8.hpp"

namespace vek::permissions::backend {

namespace {

// Works out a status for a permission domain and turns domain and status into words. The status
// comes from a switch in which only the browser domain looks at the machine, first at fixed bundle
// paths and then along PATH; a request reuses that answer. An explanation takes the status first
// and picks its text by it, turning to a text per domain when the status alone says too little.
// Nothing is kept between calls, so two calls may answer differently.
constexpr std::string_view kBrowserBundles[] = {
    "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
    "/Applications/Chromium.app/Contents/MacOS/Chromium",
    "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
    "/Applications/Brave Browser.app/Contents/MacOS/Brave Browser",
};
// All three names are tried in one folder before the next folder is looked at; one hit anywhere is
// enough.
constexpr std::string_view kBrowserNames[] = {"google-chrome", "chromium", "chromium-browser"};

// Found, links followed; the kind of object and its permissions do not matter, and any failure
// to look it up counts as absent.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// An empty piece makes a bare name, looked up from the current folder.
std::string join(std::string_view dir, std::string_view name) {
  // Adds a slash only where one is lacking: "/usr/bin" and "chromium" give "/usr/bin/chromium",
  // and "/" gives "/chromium", not "//chromium".
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

bool browser_on_path() {
  const char* path = std::getenv("PATH");
  // An unset PATH, or one that is not valid UTF-8 as a whole, counts as holding no browser, even
  // if one of its folders has one.
  if (!path || !utf8::is_valid(path)) return false;
  // The views below point into the environment's own text, so PATH must not be changed while the
  // loop runs.
  std::string_view rest(path);
  for (;;) {
    size_t colon = rest.find(':');
    // With no colon left, substr takes all that remains, so the last piece is tested like the
    // others. "/usr/bin::/opt" yields "/usr/bin", an empty piece and "/opt".
    std::string_view piece = rest.substr(0, colon);
    for (std::string_view name : kBrowserNames)
      if (exists(join(piece, name))) return true;
    // Must stay ahead of remove_prefix: npos + 1 wraps to 0, which would remove nothing and test
    // the last piece for ever.
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// PATH is searched only when none of the bundle paths exists, so an installed app is found even by
// a process with no PATH.
bool browser_present() {
  for (std::string_view bundle : kBrowserBundles)
    if (exists(std::string(bundle))) return true;
  return browser_on_path();
}

// Both views must point at text that outlives the call, as the string literals below do;
// permission_explain_macos makes the owned copies.
struct Texts {
  std::string_view message;
  std::string_view fix;  // empty: none
};

// For a domain whose access is denied, not determined or restricted.
Texts domain_texts(PermissionDomain domain) {
  // There is no default label, so a compiler that warns about unhandled enumerators will point
  // here when a domain is added.
  switch (domain) {
    case PermissionDomain::browser:
      return {"Browser automation depends on a Chrome/Chromium binary being installed and launchable.",
              "Install Google Chrome (or any Chromium build) and ensure it is in /Applications or on PATH."};
    case PermissionDomain::contacts:
      return {"macOS Contacts permission is required.",
              "System Settings \u2192 Privacy & Security \u2192 Contacts \u2192 enable access for the calling binary."};
    case PermissionDomain::calendar:
      return {"macOS Calendar permission is required.",
              "System Settings \u2192 Privacy & Security \u2192 Calendar \u2192 enable access."};
    case PermissionDomain::accessibility:
      return {"macOS Accessibility permission is required to synthesize input or read AX trees of other processes.",
              "System Settings \u2192 Privacy & Security \u2192 Accessibility \u2192 enable access."};
    case PermissionDomain::screen_capture:
      return {"macOS Screen Recording permission is required to capture pixels. Heads up: after granting, the host "
              "process must relaunch before ScreenCaptureKit actually returns non-black frames.",
              "System Settings \u2192 Privacy & Security \u2192 Screen Recording \u2192 enable access, then quit and "
              "relaunch the app."};
    case PermissionDomain::automation:
      return {"macOS Automation permission is per (caller, target app) pair. Supply the target bundle ID via "
              "Context::with_target when preflighting; otherwise you cannot tell whether your caller is authorized "
              "for the specific app it is about to control, and users will loop on prompts across multiple targets.",
              "System Settings \u2192 Privacy & Security \u2192 Automation \u2192 enable the specific target apps. A "
              "fresh target triggers a new prompt; the user must approve each."};
    case PermissionDomain::camera:
      return {"macOS Camera permission is required.",
              "System Settings \u2192 Privacy & Security \u2192 Camera \u2192 enable access."};
    case PermissionDomain::microphone:
      return {"macOS Microphone permission is required.",
              "System Settings \u2192 Privacy & Security \u2192 Microphone \u2192 enable access."};
    case PermissionDomain::health_read:
      return {"macOS HealthKit read access requires the app to request per-data-type authorization (sleep, workouts, "
              "HRV, etc.) and ship the com.apple.developer.healthkit entitlement in signed builds.",
              "From your app, call the HealthKit authorization API for each data type you need; the user chooses "
              "which to grant. Watch for partial grants \u2014 TCC doesn't block individual types, but reads return "
              "empty for the declined ones."};
    case PermissionDomain::mail:
      break;  // always not applicable, answered by status
  }
  // Reached by mail and by a value that matches no case.
  return {"Not applicable on macOS.", ""};
}

// The domain matters only for denied, not_determined and restricted. A granted browser gives
// "Granted." with no fix, while a denied one goes on to domain_texts and gets the advice to
// install Chrome.
Texts explanation_texts(PermissionDomain domain, PermissionStatus status) {
  switch (status) {
    case PermissionStatus::granted: return {"Granted.", ""};
    case PermissionStatus::not_applicable: return {"Not applicable on macOS.", ""};
    case PermissionStatus::restart_required:
      return {"Access was granted, but the running process must be relaunched before the capability takes effect. "
              "macOS ScreenCaptureKit in particular will return black frames until the host process restarts.",
              "Quit and relaunch the app holding this VekRuntime."};
    case PermissionStatus::signature_changed:
      return {"The binary signature changed since this permission was granted. macOS TCC treats the new signature "
              "as a different app but does not reset the grant to NotDetermined, so a plain request() will not "
              "reprompt the user.",
              "Clear the stale grant with tccutil (e.g. `tccutil reset Accessibility com.your.bundle.id`) or toggle "
              "the entry in System Settings \u2192 Privacy & Security, then retry."};
    case PermissionStatus::denied:
    case PermissionStatus::not_determined:
    case PermissionStatus::restricted:
      break;
  }
  return domain_texts(domain);
}

}  // namespace

PermissionResult<PermissionStatus> permission_status_macos(PermissionDomain domain) {
  switch (domain) {
    case PermissionDomain::mail: return PermissionStatus::not_applicable;
    // The browser has no permission to ask about, so presence stands in for it: found is granted,
    // absent is denied, and not_determined is never given.
    case PermissionDomain::browser: return browser_present() ? PermissionStatus::granted : PermissionStatus::denied;
    case PermissionDomain::contacts:
    case PermissionDomain::calendar:
    case PermissionDomain::accessibility:
    case PermissionDomain::screen_capture:
    case PermissionDomain::automation:
    case PermissionDomain::camera:
    case PermissionDomain::microphone:
    case PermissionDomain::health_read:
      break;
  }
  return PermissionStatus::not_determined;
}

PermissionResult<PermissionStatus> permission_request_macos(PermissionDomain domain) {
  return permission_status_macos(domain);
}

PermissionResult<PermissionExplanation> permission_explain_macos(PermissionDomain domain) {
  // The status is looked up once and used for both the text and the returned record, so the two
  // cannot disagree even if a browser is installed meanwhile.
  auto status = permission_status_macos(domain);
  if (!status) return std::unexpected(std::move(status.error()));
  Texts t = explanation_texts(domain, *status);
  // An empty fix text becomes an absent value rather than an empty string. For mail the status is
  // not_applicable, the fix text is empty, and the record carries no fix.
  std::optional<std::string> fix;
  if (!t.fix.empty()) fix = std::string(t.fix);
  return PermissionExplanation{domain, *status, std::string(t.message), std::move(fix)};
}

std::array<PermissionDomain, 10> supported_permission_domains() {
  std::array<PermissionDomain, 10> out{};
  // Relies on the enumerators having the values 0 to 9 without gaps. Adding a domain means raising
  // the array size here and in the header, or the new one is left out of the list.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<PermissionDomain>(i);
  return out;
}

}  // namespace vek::permissions::backend
