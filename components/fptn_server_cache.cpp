// The FPTN server-name worker (see fptn_server_cache.h).
#include "components/fptn_server_cache.h"

#include <json-c/json.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/environment.h"
#include "core/http_client.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/thread_annotations.h"
#include "platform/fallible_alloc.h"
#include "platform/json_ptr.h"

namespace {

constexpr const char *kModule = "fptn_manager";
constexpr int kRounds = 30;
constexpr int kRequestTimeoutS = 1;
constexpr size_t kWorkerStack = 256 * 1024;

struct job_entry {
  fptn_server_cache_entry entry;
  bool done = false;
};

struct job {
  std::string secret;
  std::vector<job_entry> entries;
};

// The refresh worker's lifetime: whether it must stop and how many run; a
// stop waits on changed until none does.
struct refresh_state {
  kx_mutex lock;
  std::condition_variable changed;
  bool stop GUARDED_BY(lock) = true;
  int running GUARDED_BY(lock) = 0;
};
refresh_state g_refresh;

bool stopping() {
  kx_lock_guard lock(g_refresh.lock);
  return g_refresh.stop;
}

// One status request; the body on a 2xx answer. The HTTP client's limits
// are whole seconds: 1 s, the shortest (a stop waits at most that long).
bool ask_status(const std::string &secret, int port, std::string *body) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/status";
  http_request_ptr request = http_request_create(url.c_str(), "GET");
  if (!request) return false;
  http_request_set_timeouts(request.get(), kRequestTimeoutS, kRequestTimeoutS);
  if (!secret.empty()) http_request_add_header(request.get(), "Authorization", ("Bearer " + secret).c_str());
  http_response_t response;
  if (http_execute(request.get(), &response, false, nullptr) != 0) return false;
  if (response.http_code < 200 || response.http_code > 299) return false;
  *body = std::move(response.body);
  return true;
}

// The names as a JSON array; none when memory is short.
json_ptr names_array(const std::vector<std::string> &names) {
  json_ptr list(json_object_new_array_ext(static_cast<int>(names.size())));
  if (!list) return nullptr;
  for (const std::string &name : names)
    if (!json_push(list.get(), json_new_string(name))) return nullptr;
  return list;
}

// Stores the names under fptn.servers.<section>.<main|failover> when they
// differ; true when the document holds them afterwards.
bool store(const fptn_server_cache_entry &e, const std::vector<std::string> &names) {
  json_ptr list = names_array(names);
  if (!list) return false;
  kx_lock_guard lock(g_refresh.lock);
  if (g_refresh.stop || !runtime_state_key_valid(e.section.c_str())) return false;
  runtime_state_txn txn;
  if (!txn.ok()) return false;
  json_object *servers = json_get_or_add_object(json_get_or_add_object(txn.doc(), "fptn", true), "servers", true);
  json_object *section = json_get_or_add_object(servers, e.section.c_str(), true);
  if (!section) return false;
  const char *side = e.failover ? "failover" : "main";
  json_object *current = nullptr;
  if (json_object_object_get_ex(section, side, &current) && json_object_equal(current, list.get())) return true;
  return json_put(section, side, list.release()) && txn.save() == 0;
}

// Keeps `name` in the sorted, unique names when it is among the first
// FPTN_SERVER_NAMES_MAX of them; the room for them was reserved.
void keep_name(std::vector<std::string> &names, std::string_view name) {
  const auto at = std::lower_bound(names.begin(), names.end(), name);
  if (at == names.end() ? names.size() == FPTN_SERVER_NAMES_MAX : *at == name) return;
  names.emplace(at, name);
  if (names.size() > FPTN_SERVER_NAMES_MAX) names.pop_back();
}

void run(job &j) {
  size_t pending = j.entries.size();
  for (int round = 0; round < kRounds && pending > 0 && !stopping(); ++round) {
    if (round > 0)
      for (int step = 0; step < 10 && !stopping(); ++step) env_sleep_ms(100);
    for (job_entry &e : j.entries) {
      if (e.done || stopping()) continue;
      std::string body;
      if (!ask_status(j.secret, e.entry.status_port, &body)) continue;
      const std::vector<std::string> names = fptn_server_names_of(body);
      if (names.empty() || !store(e.entry, names)) continue;
      e.done = true;
      --pending;
      logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: cached %sFPTN server names", e.entry.section.c_str(),
                 e.entry.failover ? "failover " : "");
    }
  }
  if (stopping()) return;
  for (const job_entry &e : j.entries)
    if (!e.done)
      logger_log(LOG_LEVEL_WARN, kModule, "Section %s: FPTN %sserver names are unavailable", e.entry.section.c_str(),
                 e.entry.failover ? "failover " : "");
}

void *worker(void *arg) {
  std::unique_ptr<job> j(static_cast<job *>(arg));
  run(*j);
  j.reset();
  kx_lock_guard lock(g_refresh.lock);
  --g_refresh.running;
  g_refresh.changed.notify_all();
  return nullptr;
}

}  // namespace

std::vector<std::string> fptn_server_names_of(const std::string &body) {
  std::vector<std::string> names;
  // Refused, the answer names no server: the entry stays pending and is
  // asked again next round.
  const json_parse_share share(body, kModule, "FPTN status answer");
  if (!share) return names;
  json_ptr doc(json_tokener_parse(body.c_str()));
  json_object *servers = nullptr;
  if (!doc || !json_object_is_type(doc.get(), json_type_object) ||
      !json_object_object_get_ex(doc.get(), "servers", &servers) || !json_object_is_type(servers, json_type_array))
    return names;
  // One more than the cap: an insertion before the last name comes before
  // the pop.
  if (!alloc_try_reserve(&names, FPTN_SERVER_NAMES_MAX + 1)) return names;
  for (size_t i = 0; i < json_object_array_length(servers); ++i) {
    json_object *server = json_object_array_get_idx(servers, i), *name = nullptr;
    if (!json_object_is_type(server, json_type_object) || !json_object_object_get_ex(server, "name", &name) ||
        !json_is_plain_string(name))
      continue;
    const size_t length = static_cast<size_t>(json_object_get_string_len(name));
    if (length == 0 || length > FPTN_SERVER_NAME_MAX) continue;
    keep_name(names, std::string_view(json_object_get_string(name), length));
  }
  return names;
}

void fptn_server_cache_stop() {
  kx_unique_lock lock(g_refresh.lock);
  g_refresh.stop = true;
  while (g_refresh.running != 0) g_refresh.changed.wait(lock.native());
}

int fptn_server_cache_active() {
  kx_lock_guard lock(g_refresh.lock);
  return g_refresh.stop ? 0 : 1;
}

int fptn_server_cache_start(const std::string &secret, std::vector<fptn_server_cache_entry> entries) {
  fptn_server_cache_stop();
  if (entries.empty()) return 0;
  if (entries.size() > FPTN_SERVER_CACHE_MAX_ENTRIES) entries.resize(FPTN_SERVER_CACHE_MAX_ENTRIES);
  auto j = std::make_unique<job>();
  j->secret = secret;
  for (fptn_server_cache_entry &e : entries) j->entries.push_back({std::move(e), false});
  {
    kx_lock_guard lock(g_refresh.lock);
    g_refresh.stop = false;
    ++g_refresh.running;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kWorkerStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, worker, j.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    {
      kx_lock_guard lock(g_refresh.lock);
      --g_refresh.running;
      g_refresh.changed.notify_all();
    }
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to start FPTN server cache worker: %d", rc);
    return -1;
  }
  j.release();
  return 0;
}
