// Amnezia Premium interfaces: their saved state (source and country data),
// the external importer that resolves a Premium source into an AmneziaWG
// configuration, and the import of that configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/function_ref.h"
#include "platform/json_ptr.h"

struct amnezia_premium_meta {
  std::optional<std::string> server_country_code;  // at most 16 characters
  std::optional<std::string> server_country_name;  // at most 256 characters
  std::optional<std::string> available_countries;  // compact JSON array text
};

bool amnezia_premium_iface_name_valid(const std::string &name);
bool amnezia_premium_country_code_valid(const std::string &code);

// The interface's state file (0600 in a 0700 directory, written atomically):
// 0, or -1 for a bad name or source, a country list that is not an array, or
// a failed write. An expiry that is not a valid time is left out.
int amnezia_premium_state_save(const std::string &iface, const std::string &source, const std::string &expires_at,
                               const amnezia_premium_meta &meta);
// The valid state (schema 1 and a source), or null.
json_ptr amnezia_premium_state_load(const std::string &iface);
int amnezia_premium_state_exists(const std::string &iface);
// Interface names separated by line feeds; -1 when they do not fit max_size.
int amnezia_premium_state_list(std::string *out, size_t max_size);
int amnezia_premium_get_source(const std::string &iface, std::string *source);
int amnezia_premium_meta_load(const std::string &iface, amnezia_premium_meta *meta);
// 1 with the expiry (epoch seconds) when the interface's Premium state holds one.
int amnezia_premium_get_expiry(const std::string &iface, int64_t *expire_at);
int amnezia_premium_state_remove(const std::string &iface);

int amnezia_premium_importer_available();

enum amnezia_premium_mode { AMNEZIA_PREMIUM_RESOLVE = 0, AMNEZIA_PREMIUM_REFRESH = 1 };

// One run of the importer: 0 resolved, 1 not handled, -1 failure (`retry`
// set when a later attempt may succeed), -2 cancelled.
int amnezia_premium_importer_run(const std::string &source, const char *country_code, const char *proxy_url,
                                 int mode, function_ref<bool()> cancel, std::string *config,
                                 std::string *expires_at, amnezia_premium_meta *meta, std::string *error,
                                 bool *retry);

// 0 resolved, 1 not handled by the importer, -1 failure, -3 importer missing,
// -4 cancelled; `error` carries the message.
int amnezia_premium_fetch(const std::string &source, const char *country_code, const char *proxy_url,
                          int mode, function_ref<bool()> cancel, std::string *config,
                          std::string *expires_at, amnezia_premium_meta *meta, std::string *error,
                          bool *retry);

int amnezia_premium_import(const std::string &iface, const std::string &source, const std::string &config,
                           const std::string &expires_at, const amnezia_premium_meta &meta,
                           std::string *error);
