// The helper plan's paths, section predicates, log levels and fingerprint
// fold; the steps that fill the plan are in helper_prepare.cpp.
#include "apply/helper_plan.h"

#include <json-c/json.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "config/section_utils.h"
#include "core/environment.h"
#include "xray/xray_split_config.h"

bool helper_port_in_local_pool(int port) {
  return (port >= HELPER_TRUSTTUNNEL_PORT_FIRST && port <= HELPER_FPTN_PORT_LAST) ||
         (port >= HELPER_OPENFLUX_PORT_FIRST && port <= HELPER_OPENFLUX_PORT_LAST);
}

bool section_failover_type_is_proxy(const section_record *s) {
  return !text_set(s->failover_type) || text_is(s->failover_type, "proxy");
}

bool section_type_is(const section_record *section, const char *type) {
  return section && text_is(section->proxy_config_type, type);
}

int section_uses_fptn(const section_record *section, const section_build &b, bool failover) {
  if (!section) return 0;
  if (!failover) return b.enabled && section_type_is(section, "fptn");
  return section_failover_active(section, b) && section_failover_type_is_proxy(section) &&
         text_is(section->failover_proxy_type, "fptn");
}

int section_counts_for_helpers(const section_record *section, const section_build &b) {
  return section && (b.enabled || b.subscription_had_failures);
}

int links_have_naive_scheme(const config_list &links) {
  for (const auto &link : links)
    if (link.rfind("naive+", 0) == 0) return 1;
  return 0;
}

std::string helper_plan_xray_dir(const helper_plan *plan) {
  return plan && !plan->staged_xray_dir.empty() ? plan->staged_xray_dir : env_path(HELPER_LIVE_XRAY_DIR);
}

std::string helper_plan_xray_base(const helper_plan *plan) {
  if (plan && !plan->staged_xray_dir.empty()) return xray_base_config_path(plan->staged_xray_dir.c_str());
  return env_path(HELPER_LIVE_XRAY_BASE);
}

std::string helper_plan_naive_config_path(const helper_plan *plan) {
  return plan && !plan->staged_naive_config.empty() ? plan->staged_naive_config : env_path(HELPER_LIVE_NAIVE_CONFIG);
}

namespace {

struct log_level_row {
  const char *engine;
  const char *xray;
  const char *trusttunnel;
  int naive;
};
// One table for the three helpers; anything else maps to the last row.
constexpr log_level_row kLogLevels[] = {
    {"trace", "debug", "debug", 4}, {"debug", "debug", "debug", 4}, {"info", "info", "info", 3},
    {"warn", "warning", "warn", 2}, {"error", "error", "error", 1}, {"fatal", "error", "error", 1},
    {"panic", "error", "error", 1}, {nullptr, "warning", "info", 2},
};

const log_level_row &log_level_for(const char *engine_level) {
  const log_level_row *row = kLogLevels;
  for (; row->engine; ++row)
    if (engine_level && strcmp(engine_level, row->engine) == 0) break;
  return *row;
}

}  // namespace

const char *helper_log_level_xray(const char *engine_level) { return log_level_for(engine_level).xray; }
const char *helper_log_level_trusttunnel(const char *engine_level) { return log_level_for(engine_level).trusttunnel; }
int helper_log_level_naive(const char *engine_level) { return log_level_for(engine_level).naive; }

uint32_t crc32_fold_text(uint32_t crc, const char *text) {
  const char *value = text ? text : "";
  crc = static_cast<uint32_t>(::crc32(crc, reinterpret_cast<const Bytef *>(value), static_cast<uInt>(strlen(value))));
  const Bytef zero = 0;
  return static_cast<uint32_t>(::crc32(crc, &zero, 1));
}
