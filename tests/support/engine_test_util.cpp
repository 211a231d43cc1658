#include "engine/engine_test_util.h"

#include "core/uci_access.h"
#include "proxy/link_parser.h"

#include <cstdlib>
#include <filesystem>

namespace engine_test {

void EngineEnv::SetUp() {
  env.emplace(tree.root, env_time::instant_sleep);
  bin_dir = tree.root + "/bin";
  std::filesystem::create_directories(bin_dir);
  std::filesystem::create_directories(tree.root + "/tmp");
  // The stand-in's switches a test sets go back with PATH, however it ends.
  saved_env_.emplace(std::initializer_list<const char *>{"PATH", "KX_SINGBOX_TAGS", "KX_SINGBOX_VERSION",
                                                         "KX_SINGBOX_CALLS", "KX_SINGBOX_EXIT", "KX_SINGBOX_SLEEP_MS",
                                                         "KX_SINGBOX_NO_LISTEN"});
  // The shell and the system tools stay reachable; no sing-box is on the path
  // unless a test installs one.
  setenv("PATH", (bin_dir + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
  kx_uci_free_context();
}

void EngineEnv::TearDown() {
  saved_env_.reset();
  kx_uci_free_context();
  env.reset();
}

std::string EngineEnv::install_singbox() {
  const std::string target = bin_dir + "/sing-box";
  std::filesystem::copy_file(std::string(KX_DOUBLES_BIN_DIR) + "/sing-box", target,
                             std::filesystem::copy_options::overwrite_existing);
  return target;
}

void EngineEnv::write_uci(const std::string &text) {
  uci_temp_tree::write(tree.conf("kestrelix"), text);
  kx_uci_free_context();
}

const std::string &uuid() {
  static const std::string value = "b831381d-6324-4d53-ad4f-8cda48b30811";
  return value;
}

std::string vmess_ws_tls() {
  return R"(vmess://{"v":"2","ps":"n","add":"h.example","port":"443","id":")" + uuid() +
         R"(","aid":"0","net":"ws","path":"/ws","host":"a.example","tls":"tls","sni":"a.example"})";
}

ProxyConfigPtr parse(const std::string &link) {
  ProxyConfigPtr p = proxy_parse_url_labeled(link, nullptr);
  EXPECT_NE(p, nullptr) << link;
  return p;
}

}  // namespace engine_test
