// Certificate chains given by the owner (PEM blocks or Base64 DER) checked as
// X.509 and normalised into one PEM form, so a pinned chain is stored and
// compared byte for byte.
#pragma once

#include <cstddef>
#include <string>

enum cert_import_error_t : int {
  CERT_OK = 0,
  CERT_INVALID_ARGUMENT = -1,
  CERT_TOO_LARGE = -2,
  CERT_INVALID_BASE64 = -3,
  CERT_INVALID_CERTIFICATE = -4,
  CERT_PRIVATE_KEY_NOT_ALLOWED = -5,
  CERT_STORAGE_ERROR = -6,
  CERT_OUT_OF_MEMORY = -7,
};

// The longest normalised chain, and the longest Base64 DER text accepted.
constexpr size_t CERT_CHAIN_MAX = 131072;
constexpr size_t CERT_DER_BASE64_MAX = 91480;
constexpr size_t CERT_DER_MAX = 65536;
constexpr size_t CERT_DETAIL_MAX = 191;

// "ok", "invalid_argument", ... ("internal_error" for an unknown code).
const char *cert_import_error_name(int code);

// A PEM text of certificate blocks only: CERT_OK with the normalised PEM and
// the number of certificates, else a code and a detail text.
int cert_pem_chain_validate(const std::string &text, std::string *pem, int *count, std::string *detail);
// Base64 DER certificates laid end to end: the same results.
int cert_der_base64_chain_validate(const std::string &text, std::string *pem, int *count, std::string *detail);
