// libnftables behind the backend seam, with the netlink element loader for
// bulk loads and the netlink object questions. Each call gets its own context, so calls from different
// threads never share one; nftables serialises the transactions itself.
#include "firewall/nft_backend.h"

#include <nftables/libnftables.h>

#include <atomic>
#include <memory>

#include "core/logger.h"
#include "core/redact.h"
#include "firewall/nft_netlink_elements.h"
#include "platform/process_wide.h"

namespace {

constexpr unsigned kOutputHandle = 8;  // NFT_CTX_OUTPUT_HANDLE: "# handle N" on rule lines
constexpr unsigned kOutputTerse = 1u << 11;  // NFT_CTX_OUTPUT_TERSE: named sets listed without elements

struct nft_ctx_deleter {
  void operator()(nft_ctx *ctx) const { nft_ctx_free(ctx); }
};

class libnftables_backend final : public nft_backend {
 public:
  int run(const std::string &text, std::string *out, std::string *err) override {
    return run_in_context(text, false, kOutputHandle, out, err);
  }

  int list_terse(const std::string &text, std::string *out, std::string *err) override {
    return run_in_context(text, false, kOutputHandle | kOutputTerse, out, err);
  }

  int check(const std::string &text, std::string *err) override {
    return run_in_context(text, true, kOutputHandle, nullptr, err);
  }

  int load_intervals(const char *table, const char *set, const nft_interval_list &intervals, std::string *err) override {
    return nft_netlink_load_intervals(table, set, intervals, err);
  }

  int get(const nft_object &object, nft_object_info *info, std::string *err) override { return nft_netlink_get(object, info, err); }

  int table_names(const char *family, const char *table, nft_table_names &out, std::string *err) override {
    return nft_netlink_table_names(family, table, out, err);
  }

  int chain_rules(const char *family, const char *table, const char *chain, std::string &out, std::string *err) override {
    return nft_netlink_chain_rules(family, table, chain, out, err);
  }

 private:
  static int run_in_context(const std::string &text, bool dry_run, unsigned output_flags, std::string *out,
                            std::string *err) {
    if (out) out->clear();
    if (err) err->clear();
    if (text.empty()) return -1;
    std::unique_ptr<nft_ctx, nft_ctx_deleter> ctx(nft_ctx_new(NFT_CTX_DEFAULT));
    if (!ctx) {
      logger_log(LOG_LEVEL_ERR, "nft_wrapper", "Failed to create nft context");
      return -1;
    }
    nft_ctx_output_set_flags(ctx.get(), output_flags);
    nft_ctx_set_dry_run(ctx.get(), dry_run);
    if (nft_ctx_buffer_output(ctx.get()) != 0 || nft_ctx_buffer_error(ctx.get()) != 0) return -1;
    int rc = nft_run_cmd_from_buffer(ctx.get(), text.c_str());
    if (out) {
      const char *o = nft_ctx_get_output_buffer(ctx.get());
      if (o) *out = o;
    }
    if (err) {
      // Shown as another program's text is: redacted.
      const char *e = nft_ctx_get_error_buffer(ctx.get());
      if (e) *err = kx_redact_excerpt(e, REDACT_EXCERPT_MAX);
    }
    return rc == 0 ? 0 : -1;
  }
};

// The default backend and the one installed in its place.
struct backend_slot {
  libnftables_backend libnftables;
  std::atomic<nft_backend *> installed{nullptr};
};

backend_slot &slot() { return process_wide<backend_slot>(); }

}  // namespace

nft_backend &nft_backend_current() {
  nft_backend *b = slot().installed.load();
  return b ? *b : slot().libnftables;
}

void nft_backend_install(nft_backend *backend) { slot().installed.store(backend); }
