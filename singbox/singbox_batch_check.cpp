// The batch check ahead of the per-proxy checks (see singbox_batch_check.h).
#include "singbox/singbox_batch_check.h"

#include <cmath>
#include <mutex>
#include <numeric>
#include <set>

#include "core/daemon_state.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/singbox_binary.h"
#include "engine/config_check_cache.h"
#include "engine/route_orchestrator.h"
#include "singbox/section_proxy_runtime.h"
#include "singbox/singbox_check.h"
#include "singbox/singbox_check_neutral.h"
#include "singbox/singbox_emit.h"
#include "singbox/split_config.h"
#include "xray/xray_bridge_runtime.h"

namespace {

constexpr const char *kModule = "singbox_batch_check";
constexpr const char kNeutralTagField[] = "\"tag\":\"kx-check\"";

// One run at a time: the directory holds one configuration.
std::mutex g_batch_mutex;

struct batch_unit {
  std::string text;  // neutral text
  ConfigCheckTicket ticket;
};

bool stopping() { return daemon_shutdown_requested.load() != 0; }

// The unit's text under a tag of its own, so the batch holds no duplicate.
bool append_retagged(std::string *out, const std::string &text, size_t index) {
  const size_t at = text.find(kNeutralTagField);
  if (at == std::string::npos) return false;
  const size_t value_end = at + sizeof kNeutralTagField - 2;  // before the closing quote
  out->append(text, 0, value_end);
  out->append("-" + std::to_string(index));
  out->append(text, value_end, std::string::npos);
  return true;
}

class batch_run {
 public:
  batch_run(const std::string &program, std::vector<batch_unit> &units, singbox_batch_stats &stats)
      : program_(program), units_(units), stats_(stats), dir_(env_path(SINGBOX_BATCH_CHECK_DIR)) {}

  // Checks the units in `all`: passes are stored; a failing set is cut in
  // halves, the first half checked: when it passes the failure is in the
  // second, which is cut again without a run of its own; when it fails the
  // second half waits for one run with every other set left over. The
  // budget keeps many refusals from costing more runs than the per-proxy
  // path would.
  void check(const std::vector<size_t> &all) {
    budget_ = 4 * static_cast<int>(std::ceil(std::log2(static_cast<double>(all.size()) + 1))) + 2;
    std::vector<size_t> pending = all;
    while (!pending.empty() && spend()) {
      if (run(pending)) {
        store(pending);
        return;
      }
      std::vector<size_t> failing = std::move(pending), deferred;
      while (failing.size() > 1 && spend()) {
        const size_t half = failing.size() / 2;
        std::vector<size_t> first(failing.begin(), failing.begin() + static_cast<long>(half));
        std::vector<size_t> second(failing.begin() + static_cast<long>(half), failing.end());
        if (run(first)) {
          store(first);
          failing = std::move(second);
        } else {
          deferred.insert(deferred.end(), second.begin(), second.end());
          failing = std::move(first);
        }
      }
      // `failing` holds the one outbound left to the per-proxy check.
      pending = std::move(deferred);
    }
  }

 private:
  bool spend() { return !stopping() && budget_ > 0; }

  bool run(const std::vector<size_t> &set) {
    --budget_;
    std::string text = "{\"outbounds\":[";
    bool first = true;
    for (size_t index : set) {
      if (!first) text += ',';
      first = false;
      if (!append_retagged(&text, units_[index].text, index)) return false;
    }
    text += "]}\n";
    split_config_remove_json_files(dir_.c_str());
    if (file_write_atomic((dir_ + "/30-outbounds.json").c_str(), text, 0600) != 0) return false;
    ++stats_.processes;
    return singbox_check_config_quiet(program_.c_str(), dir_.c_str()) == 0;
  }

  void store(const std::vector<size_t> &set) {
    for (size_t index : set) config_check_cache_store(program_.c_str(), units_[index].ticket);
    stats_.passed += set.size();
  }

  const std::string &program_;
  std::vector<batch_unit> &units_;
  singbox_batch_stats &stats_;
  const std::string dir_;
  int budget_ = 0;
};

// The texts the cache does not know, each once.
std::vector<batch_unit> unknown_units(const std::string &program, const std::vector<std::string> &texts) {
  std::vector<batch_unit> units;
  std::set<ConfigCheckDigest> seen;
  for (const std::string &text : texts) {
    batch_unit unit;
    bool hit = false;
    if (text.find(kNeutralTagField) == std::string::npos ||
        config_check_cache_lookup(CONFIG_CHECK_SINGBOX, program.c_str(), text.data(), text.size(), &unit.ticket,
                                  &hit) != 0 ||
        hit || !seen.insert(unit.ticket.digest).second)
      continue;
    unit.text = text;
    units.push_back(std::move(unit));
  }
  return units;
}

struct precheck_walk {
  std::vector<std::string> texts;
  const config_record *config;
  const apply_build &build;
  const standalone_section *extra;

  // The build beside a section the walk visits.
  const section_build *build_of(const section_record *section) const {
    if (extra && section == extra->section.get()) return &extra->build;
    return config ? apply_build_section(build, *config, section) : nullptr;
  }
};

void add_rendered(precheck_walk *walk, RoutePlan *plan) {
  EmitResult result;
  {
    // The build renders this outbound again and logs what it has to say then.
    logger_thread_quiet quiet;
    result = singbox_emit_plan(plan, SINGBOX_CHECK_NEUTRAL_TAG, false);
  }
  if (result.status == EMIT_EMITTED && result.outbound) walk->texts.push_back(json_to_text(result.outbound.get()));
  proxy_emit_result_release(&result);
}

// The outbound the per-proxy check would see for this proxy, if any.
int render_proxy(ProxyConfig *proxy, const section_record *section, void *data) {
  auto *walk = static_cast<precheck_walk *>(data);
  if (proxy_config_has_raw_singbox(proxy) || proxy_config_has_raw_xray(proxy) || proxy_xray_bridge_ready(proxy))
    return 1;
  RoutePlan plan;
  proxy_orchestrator_build_route_plan(proxy, &plan);
  if (plan.route == ROUTE_SINGBOX) add_rendered(walk, &plan);
  else proxy_route_plan_release(&plan);
  // A chain proxy is also rendered for sing-box on its own (the chain
  // artifact), whatever engine carries it otherwise.
  const section_build *b = walk->build_of(section);
  if (b && proxy == b->chain_proxy_record.get()) {
    if (proxy_orchestrator_build_route_plan_for(proxy, ROUTE_SINGBOX, &plan)) add_rendered(walk, &plan);
    else proxy_route_plan_release(&plan);
  }
  return 1;
}

}  // namespace

singbox_batch_stats singbox_batch_check_texts(const std::string &program, const std::vector<std::string> &texts) {
  singbox_batch_stats stats;
  if (program.empty()) return stats;
  std::vector<batch_unit> units = unknown_units(program, texts);
  stats.outbounds = units.size();
  // One outbound costs the per-proxy check the same single run.
  if (units.size() < 2) return stats;
  std::lock_guard<std::mutex> lock(g_batch_mutex);
  const std::string dir = env_path(SINGBOX_BATCH_CHECK_DIR);
  if (mkdir_p(dir.c_str(), 0700) != 0) return stats;
  batch_run runner(program, units, stats);
  std::vector<size_t> all(units.size());
  std::iota(all.begin(), all.end(), size_t{0});
  runner.check(all);
  split_config_remove_json_files(dir.c_str());
  logger_log(LOG_LEVEL_DEBUG, kModule, "Batch check: %zu outbound(s), %d sing-box run(s), %zu passed",
             stats.outbounds, stats.processes, stats.passed);
  return stats;
}

singbox_batch_stats singbox_batch_precheck(const config_record *config, apply_build &build, standalone_section *extra) {
  std::string program;
  if (!singbox_binary_path(program)) return {};
  precheck_walk walk{{}, config, build, extra};
  section_proxy_runtime_for_each_proxy(config, build, extra, render_proxy, &walk);
  return singbox_batch_check_texts(program, walk.texts);
}
