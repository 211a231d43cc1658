// Amnezia Premium interfaces. The name rules are here; the state files, the
// importer and the import are not part of this build yet.
#include "components/amnezia_premium.h"

#include <cctype>

#include "core/unavailable.h"

namespace {
constexpr const char *kModule = "amnezia_premium";

bool ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

void unavailable() { feature_unavailable(kModule, "Amnezia Premium interfaces"); }
}  // namespace

bool amnezia_premium_iface_name_valid(const std::string &name) {
  if (name.empty() || name.size() > 15 || !ascii_alpha(name[0])) return false;
  for (char c : name)
    if (!ascii_alpha(c) && !ascii_digit(c) && c != '_') return false;
  return true;
}

bool amnezia_premium_country_code_valid(const std::string &code) {
  if (code.size() < 2 || code.size() > 16) return false;
  for (char c : code)
    if (!ascii_alpha(c) && !ascii_digit(c) && c != '-' && c != '_') return false;
  return true;
}

int amnezia_premium_state_exists(const std::string &) {
  unavailable();
  return 0;
}

int amnezia_premium_state_list(std::string *, size_t) {
  unavailable();
  return -1;
}

int amnezia_premium_get_source(const std::string &, std::string *) {
  unavailable();
  return -1;
}

int amnezia_premium_meta_load(const std::string &, amnezia_premium_meta *) {
  unavailable();
  return -1;
}

int amnezia_premium_get_expiry(const std::string &, int64_t *) {
  unavailable();
  return 0;
}

int amnezia_premium_state_remove(const std::string &) {
  unavailable();
  return -1;
}

int amnezia_premium_importer_available() {
  unavailable();
  return 0;
}

int amnezia_premium_fetch(const std::string &, const char *, const char *, int, const std::function<bool()> &,
                          std::string *, std::string *, amnezia_premium_meta *, std::string *error, bool *retry) {
  unavailable();
  if (error) error->clear();
  if (retry) *retry = false;
  return -1;
}

int amnezia_premium_import(const std::string &, const std::string &, const std::string &, const std::string &,
                           const amnezia_premium_meta &, std::string *error) {
  unavailable();
  if (error) error->clear();
  return -1;
}
