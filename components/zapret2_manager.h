// zapret2: the outside DPI-evasion package (UCI package `zapret2`, init script
// /etc/init.d/zapret2, packet engine `nfqws2`, files under /opt/zapret2). The
// daemon installs it, writes the desync configuration the service API
// publishes for it (main settings, blobs, strategies), installs the blob and
// Lua archives, restarts it and refreshes the service's own strategies
// (names beginning with "cv_") while the owner's strategies stay untouched.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The page zapret2's configuration test fetches when none is given.
inline constexpr const char *ZAPRET2_DEFAULT_TEST_URL = "https://www.youtube.com/";
inline constexpr const char *ZAPRET2_DEFAULT_TEST_HOST = "www.youtube.com";

constexpr const char *ZAPRET2_PACKAGE = "zapret2";
constexpr const char *ZAPRET2_INIT_SCRIPT = "/etc/init.d/zapret2";
constexpr const char *ZAPRET2_PROCESS = "nfqws2";
constexpr const char *ZAPRET2_BLOB_DIR = "/opt/zapret2/files/fake";
constexpr const char *ZAPRET2_LUA_DIR = "/opt/zapret2/lua";
constexpr const char *ZAPRET2_CV_PREFIX = "cv_";
constexpr const char *ZAPRET2_BLACKHOLE = "cv_blackhole";

constexpr int ZAPRET2_BLOBS_MAX = 50;
constexpr int ZAPRET2_STRATEGIES_MAX = 20;
constexpr int ZAPRET2_LIST_ENTRIES_MAX = 8;
constexpr size_t ZAPRET2_SCRIPT_STORE = 65536;
constexpr size_t ZAPRET2_NAME_MAX = 63;
// The blob and script archives of the service hold fake packets and Lua
// scripts of some KB each, below 1 MB in all; they are stored in /tmp (the
// router's memory) and unpacked onto flash, so both sizes stay bounded.
constexpr size_t ZAPRET2_ARCHIVE_MAX = 4u << 20;
constexpr unsigned long long ZAPRET2_ARCHIVE_UNPACKED_MAX = 16ULL << 20;

// The `main` object: only the members the service sent are set.
struct zapret2_main_settings {
  std::optional<int> enabled, debug, postnat, nfqws_tcp_pkt_out, nfqws_tcp_pkt_in, custom_scripts, qnum;
  std::optional<std::string> desync_mark, desync_mark_postnat, nfqws_ports_tcp, nfqws_ports_udp;
};

struct zapret2_blob {
  std::string name;
  std::string path;
  int enabled = 0;
};

struct zapret2_strategy {
  std::string name;
  std::string script;
  std::string testurl;
  int priority = 0;
  int enabled = 1;
  std::string port;
  std::string protocol;
  std::vector<std::string> filter_l3, filter_l7, hostlist, hostlist_exclude;
};

struct zapret2_api_config {
  bool has_main = false;
  zapret2_main_settings main;
  std::vector<zapret2_blob> blobs;
  std::vector<zapret2_strategy> strategies;
};

// A strategy section as it stood: its name and whether it was enabled.
struct zapret2_saved_strategy {
  std::string name;
  int enabled = 1;
};

int zapret2_install_or_update();

// 0, -1 (no identity, no data) or -3 (bad response, no strategies, scripts
// too large, a name refused).
int zapret2_get_config_from_api(zapret2_api_config *out);
// The parse of a response body alone: 0 or -3.
int zapret2_parse_config(std::string_view body, zapret2_api_config *out);
// True for a name the service may give a strategy: "cv_" and then 1 to 60
// letters, digits or "_".
bool zapret2_api_strategy_name_valid(std::string_view name);
// True for a blob name: 1 to 63 letters, digits or "_", not "main".
bool zapret2_blob_name_valid(std::string_view name);

// Writes the members of `main` the service sent and commits: 0 or -3 for a
// failed commit.
int zapret2_apply_main(const zapret2_api_config &config);
// Stages one blob: 0 or -1 (missing, bad name, the name held by a section of
// another type).
int zapret2_apply_blob(const zapret2_blob *blob);
// Stages every blob and commits: 0, or -1 / -3 (nothing committed).
int zapret2_apply_blobs(const zapret2_api_config &config);
// 0, -1 (empty or refused name) or -3 (create, script or commit failed).
int zapret2_apply_strategy(const zapret2_strategy &strategy, bool commit);

// The archive of the endpoint unpacked into `dest_dir` (see staged_archive.h):
// 0 or -1.
int zapret2_download_and_extract(const char *endpoint, const char *dest_dir, const char *kind);

int zapret2_check_autostart();
int zapret2_enable_autostart();
// 0 when the init script's restart succeeded and a new nfqws2 runs within
// 5 s, else -1.
int zapret2_restart();
// 1 when the URL (default page when null; "https://" added when it has no
// scheme) loads with HTTP 200..399, else 0.
int zapret2_test_configuration(const char *url);
// 0, -1 restart failed, -2 no init script, -3 API or UCI failure.
int zapret2_refresh_cv_strategies(int *updated, int *removed);
int zapret2_init_script_exists();
int zapret2_is_cv_strategy(const char *name);

// The strategy sections in file order (at most 20).
std::vector<zapret2_saved_strategy> zapret2_remember_strategies();
// Stages `enabled` of a strategy section (no commit): 0 or -1.
int zapret2_set_strategy_enabled(const std::string &name, int enabled);
