// The managed TrustTunnel certificate store: chains the owner imports (PEM or
// Base64 DER) are checked, normalised and kept as "<sha256>.pem" (0600) in
// /etc/kestrelix/certs/trusttunnel (0700), so a section can pin one by path;
// files no section names any more are collected a day later at start-up.
#pragma once

#include <cstdint>
#include <string>

// The store directory as the configuration names it.
inline constexpr const char *TRUSTTUNNEL_CERT_STORE_DIR = "/etc/kestrelix/certs/trusttunnel";
// How long an unreferenced certificate is kept (seconds).
constexpr int64_t TRUSTTUNNEL_CERT_GC_AGE_S = 86400;

struct trusttunnel_cert_import_result {
  int code = 0;             // a cert_import_error_t
  std::string detail;       // on failure; never holds the content
  std::string path;         // on success: the stored file as the configuration names it
  std::string fingerprint;  // 64 lower-case hex digits
  int certificates = 0;
};

// Imports a chain of `format` "pem" or "der_base64". Importing the same chain
// twice (in either format) gives the same file.
trusttunnel_cert_import_result trusttunnel_certificate_import(const char *format, const char *content);

// Deletes managed certificates that no section (`tt_certificate`,
// `failover_tt_certificate`) names and that are at least a day older than
// `now`; nothing when the configuration cannot be read or its file does not
// load as it stands. -1 for the invalid time -1, else 0.
int trusttunnel_certs_gc(int64_t now);
