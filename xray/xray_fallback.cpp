// The xray per-outbound test and the per-proxy fallback.
#include "xray/xray_fallback.h"

#include "core/environment.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "engine/config_check_cache.h"
#include "engine/config_file_save.h"
#include "xray/xray_outbound.h"
#include "proxy/link_parser.h"
#include "xray/xray_bridge_runtime.h"
#include "xray/xray_split_config.h"

#include <cstring>
#include <mutex>

namespace {

constexpr const char *kGen = "xray_generator";

// One test directory and base file for every thread.
std::mutex g_test_mutex;

const char *section_mark(const config_record *config, const section_record *section) {
  if (!config || (section && !section->desync_bypass)) return nullptr;
  return config->desync_mark && !config->desync_mark->empty() ? config->desync_mark->c_str() : "0x40000000";
}

int refuse(EmitResult *result, uint32_t reason, const char *rule) {
  result->trace.emit_reject = 1;
  result->trace.emit_reject_reason = reason;
  result->trace.emit_reject_rule = rule;
  result->status = EMIT_REJECTED;
  return 0;
}

void keep_failure(const char *title, const std::string &output, const config_record *config, const apply_build &build, const char *label) {
  const std::string test_dir = env_path(XRAY_TEST_DIR);
  const std::string debug = env_path(XRAY_FAILED_PROXY_DIR);
  xray_save_debug_config(test_dir.c_str(), debug.c_str(), title);
  if (!output.empty()) xray_save_validation_output(debug.c_str(), output);
  xray_log_test_output(config, build, label, output);
}

int check_proxy(ProxyConfig *proxy, const section_record *section, const config_record *config, const apply_build &build) {
  const char *name = section ? section->uci_name.c_str() : nullptr;
  const std::string tag = "out_" + std::to_string(proxy->xray_bridge_port);
  const std::string description = xray_describe_member(proxy, name);
  // The mark the generator gives the same proxy, so the tested text is the
  // generated one.
  EmitResult result = xray_emit_proxy(proxy, tag.c_str(), section_mark(config, section), description.c_str());
  if (result.status == EMIT_EMITTED && result.outbound) {
    std::string program;
    if (!proxy_has_xray_bridge_port(proxy)) {
      refuse(&result, REASON_RUNTIME_CONFIG_REJECTED, "xray_runtime_check_prepare_failed");
    } else if (!xray_program_usable(&program)) {
      refuse(&result, REASON_RUNTIME_BINARY_MISSING, "xray_runtime_binary_missing");
    } else {
      std::string label = description;
      if (label.empty()) {
        const char *role = proxy->role == PROXY_ROLE_CHAIN ? "Chain proxy"
                           : proxy->role == PROXY_ROLE_FAILOVER ? "Failover proxy"
                                                                : "Proxy";
        label = std::string(role) + " " + proxy_format_log_context(nullptr, proxy);
      }
      std::string output;
      int verdict = xray_test_outbound(result.outbound.get(), tag.c_str(), config, section, proxy, label.c_str(), true,
                                       &output);
      if (verdict < 0) {
        refuse(&result, REASON_RUNTIME_CONFIG_REJECTED, "xray_runtime_check_prepare_failed");
      } else if (verdict == 1) {
        keep_failure("Failed per-proxy xray config", output, config, build, label.c_str());
        refuse(&result, REASON_RUNTIME_CONFIG_REJECTED, "xray_runtime_check_failed");
      }
    }
  }
  xray_log_emit_decision(proxy, tag.c_str(), description.c_str(), result);
  if (result.status == EMIT_EMITTED && result.outbound) return 1;
  logger_log(LOG_LEVEL_WARN, kGen, "%s - disabled by xray per-proxy fallback", description.c_str());
  xray_bridge_release(proxy);
  return 0;
}

bool is_url_chain(const section_record *s) {
  return s->chain_type && *s->chain_type == "proxy" &&
         (!s->chain_proxy_type || s->chain_proxy_type->empty() || *s->chain_proxy_type == "url");
}

}  // namespace

int xray_test_outbound(json_object *outbound, const char *tag, const config_record *config,
                       const section_record *section, const ProxyConfig *proxy, const char *label, bool use_cache,
                       std::string *output) {
  output->clear();
  if (!outbound || !tag || !*tag) return -1;
  json_ptr doc(json_object_new_object());
  json_object *list = json_object_new_array();
  json_object_object_add(doc.get(), "outbounds", list);
  json_object *copy = nullptr;
  if (json_object_deep_copy(outbound, &copy, nullptr) != 0) return -1;
  json_object_array_add(list, copy);
  xray_add_fragment_wrapper(config, proxy, copy, list, tag, section ? section->uci_name.c_str() : label);
  const std::string text = json_object_to_json_string_ext(doc.get(), JSON_C_TO_STRING_PLAIN);
  const std::string program = xray_program_path();
  ConfigCheckTicket ticket;
  bool cacheable = false;
  bool hit = false;
  if (use_cache && config_check_cache_lookup(CONFIG_CHECK_XRAY, program.c_str(), text.data(), text.size(), &ticket,
                                             &hit) == 0) {
    if (hit) return 0;
    cacheable = true;
  }
  std::lock_guard<std::mutex> lock(g_test_mutex);
  if (cacheable && config_check_cache_lookup(CONFIG_CHECK_XRAY, program.c_str(), text.data(), text.size(), &ticket,
                                             &hit) == 0 &&
      hit)
    return 0;
  const std::string dir = env_path(XRAY_TEST_DIR);
  const std::string base = env_path(XRAY_TEST_BASE);
  // The tested text holds credentials: the directory is the owner's alone.
  if (mkdir_p(dir.c_str(), 0700) != 0) return -1;
  dir_remove_files(dir.c_str(), ".json", nullptr, nullptr);
  if (sing_box_config_save_to_file(doc.get(), (dir + "/20-outbounds.json").c_str()) != 0 ||
      xray_write_base_config(base.c_str()) != 0)
    return -1;
  int status = xray_run_test(program, base, dir, output);
  if (status != 0) return 1;
  if (cacheable) config_check_cache_store(program.c_str(), ticket);
  return 0;
}

int xray_fallback_check_member(ProxyConfig *proxy, const section_record *section, const config_record *config, const apply_build &build) {
  if (!proxy_has_xray_bridge_port(proxy)) return 0;
  return check_proxy(proxy, section, config, build);
}

int xray_test_chain_artifact(json_object *artifact, const section_record *section, const char *chain_tag,
                             const config_record *config, const apply_build &build) {
  std::string program;
  if (!artifact || !json_object_is_type(artifact, json_type_object) || !chain_tag || !*chain_tag ||
      !xray_program_usable(&program))
    return 0;
  json_object *copy = nullptr;
  if (json_object_deep_copy(artifact, &copy, nullptr) != 0) return 0;
  json_ptr owned(copy);
  json_object_object_del(copy, "tag");
  json_object_object_add(copy, "tag", json_object_new_string(chain_tag));
  std::string output;
  int verdict = xray_test_outbound(copy, chain_tag, config, section, nullptr, nullptr, false, &output);
  if (verdict == 0) return 1;
  if (verdict < 0) return 0;
  char label[128];
  snprintf(label, sizeof label, "Section %s xray chain artifact",
           section && !section->uci_name.empty() ? section->uci_name.c_str() : "?");
  keep_failure("Failed per-proxy xray chain artifact", output, config, build, label);
  return 0;
}

int xray_fallback_check_section(const section_record *section, section_build &b, const config_record *config, const apply_build &build) {
  if (!section) return 0;
  int kept = 0;
  bool singbox_member = false;
  for (ProxyConfigPtr &p : b.parsed_proxies) {
    if (proxy_has_xray_bridge_port(p.get())) kept += xray_fallback_check_member(p.get(), section, config, build);
    else singbox_member = true;
  }
  bool url_chain = is_url_chain(section);
  bool artifact = url_chain && b.chain_xray_outbound;
  ProxyConfig *chain = b.chain_proxy_record.get();
  bool chain_port = proxy_has_xray_bridge_port(chain);
  if (artifact || chain_port) {
    bool passed;
    if (artifact) {
      char tag[64];
      int n = snprintf(tag, sizeof tag, "chain_%s", section->uci_name.c_str());
      passed = !section->uci_name.empty() && n < static_cast<int>(sizeof tag) &&
               xray_test_chain_artifact(b.chain_xray_outbound.get(), section, tag, config, build);
    } else {
      passed = xray_fallback_check_member(chain, section, config, build) == 1;
      kept += passed ? 1 : 0;
    }
    if (url_chain && !passed) {
      b.chain_xray_outbound.reset();
      b.chain_xray_status = 2;
      b.chain_xray_reason = "chain_xray_emit_invalid";
    }
    if (artifact && chain_port && url_chain && singbox_member) kept += xray_fallback_check_member(chain, section, config, build);
  }
  if (proxy_has_xray_bridge_port(b.failover_proxy_record.get()))
    kept += xray_fallback_check_member(b.failover_proxy_record.get(), section, config, build);
  for (ProxyConfigPtr &p : b.failover_proxy_records)
    if (proxy_has_xray_bridge_port(p.get())) kept += xray_fallback_check_member(p.get(), section, config, build);
  return kept;
}
