// X.509 chains parsed with mbed TLS; the PEM form is rebuilt from the DER of
// each certificate, so comments, line lengths and line ends of the input
// never reach a stored file.
#include "components/certificate_chain.h"

#include <mbedtls/asn1.h>
#include <mbedtls/base64.h>
#include <mbedtls/x509_crt.h>

#include <cctype>
#include <cstring>
#include <vector>

namespace {

constexpr const char *kBegin = "-----BEGIN CERTIFICATE-----";
constexpr const char *kEnd = "-----END CERTIFICATE-----";
constexpr size_t kPemLine = 64;

int fail(std::string *detail, int code, const char *text) {
  if (detail) *detail = std::string(text).substr(0, CERT_DETAIL_MAX);
  return code;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string without_space(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (!is_space(c)) out += c;
  return out;
}

// Owns a parsed chain.
struct crt_chain {
  mbedtls_x509_crt crt;
  crt_chain() { mbedtls_x509_crt_init(&crt); }
  ~crt_chain() { mbedtls_x509_crt_free(&crt); }
  crt_chain(const crt_chain &) = delete;
  crt_chain &operator=(const crt_chain &) = delete;
};

bool base64_decode(const std::string &text, std::vector<unsigned char> *out) {
  size_t length = 0;
  mbedtls_base64_decode(nullptr, 0, &length, reinterpret_cast<const unsigned char *>(text.data()), text.size());
  out->resize(length);
  if (mbedtls_base64_decode(out->data(), out->size(), &length, reinterpret_cast<const unsigned char *>(text.data()),
                            text.size()) != 0)
    return false;
  out->resize(length);
  return true;
}

// The chain re-encoded block by block, lines of 64 characters and LF ends.
int chain_to_pem(const mbedtls_x509_crt *first, std::string *pem, int *count, std::string *detail) {
  std::string out;
  int n = 0;
  for (const mbedtls_x509_crt *c = first; c && c->raw.len > 0; c = c->next) {
    size_t length = 0;
    mbedtls_base64_encode(nullptr, 0, &length, c->raw.p, c->raw.len);
    std::string body(length, '\0');
    if (mbedtls_base64_encode(reinterpret_cast<unsigned char *>(body.data()), body.size(), &length, c->raw.p,
                              c->raw.len) != 0)
      return fail(detail, CERT_INVALID_CERTIFICATE, "Failed to encode certificate as PEM");
    body.resize(length);
    out += std::string(kBegin) + "\n";
    for (size_t i = 0; i < body.size(); i += kPemLine) out += body.substr(i, kPemLine) + "\n";
    out += std::string(kEnd) + "\n";
    ++n;
  }
  if (n == 0) return fail(detail, CERT_INVALID_CERTIFICATE, "No certificates found");
  if (out.empty() || out.size() > CERT_CHAIN_MAX) return fail(detail, CERT_TOO_LARGE, "Certificate chain is too large");
  *pem = std::move(out);
  if (count) *count = n;
  return CERT_OK;
}

}  // namespace

const char *cert_import_error_name(int code) {
  switch (code) {
    case CERT_OK: return "ok";
    case CERT_INVALID_ARGUMENT: return "invalid_argument";
    case CERT_TOO_LARGE: return "certificate_too_large";
    case CERT_INVALID_BASE64: return "invalid_base64";
    case CERT_INVALID_CERTIFICATE: return "invalid_certificate";
    case CERT_PRIVATE_KEY_NOT_ALLOWED: return "private_key_not_allowed";
    case CERT_STORAGE_ERROR: return "storage_error";
    case CERT_OUT_OF_MEMORY: return "out_of_memory";
    default: return "internal_error";
  }
}

int cert_pem_chain_validate(const std::string &text, std::string *pem, int *count, std::string *detail) {
  if (text.find("PRIVATE KEY") != std::string::npos)
    return fail(detail, CERT_PRIVATE_KEY_NOT_ALLOWED, "Private keys are not accepted");
  crt_chain chain;
  int blocks = 0;
  size_t at = 0;
  for (;;) {
    while (at < text.size() && is_space(text[at])) ++at;
    if (at >= text.size()) break;
    if (text.compare(at, strlen(kBegin), kBegin) != 0)
      return fail(detail, CERT_INVALID_CERTIFICATE, "Only PEM certificate blocks are allowed");
    const size_t body = at + strlen(kBegin);
    const size_t end = text.find(kEnd, body);
    if (end == std::string::npos)
      return fail(detail, CERT_INVALID_CERTIFICATE, "PEM certificate block is not terminated");
    std::vector<unsigned char> der;
    if (!base64_decode(without_space(text.substr(body, end - body)), &der) || der.empty() ||
        mbedtls_x509_crt_parse_der(&chain.crt, der.data(), der.size()) != 0)
      return fail(detail, CERT_INVALID_CERTIFICATE, "Invalid PEM certificate");
    ++blocks;
    at = end + strlen(kEnd);
  }
  if (blocks == 0) return fail(detail, CERT_INVALID_CERTIFICATE, "No certificates found");
  return chain_to_pem(&chain.crt, pem, count, detail);
}

int cert_der_base64_chain_validate(const std::string &text, std::string *pem, int *count, std::string *detail) {
  if (text.empty() || text.size() > CERT_DER_BASE64_MAX)
    return fail(detail, CERT_TOO_LARGE, "Certificate data is too large");
  const std::string b64 = without_space(text);
  if (b64.empty() || b64.size() % 4 != 0) return fail(detail, CERT_INVALID_BASE64, "Invalid Base64 certificate data");
  size_t padding = 0;
  while (padding < 2 && b64[b64.size() - 1 - padding] == '=') ++padding;
  for (size_t i = 0; i + padding < b64.size(); ++i) {
    const char c = b64[i];
    if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/')
      return fail(detail, CERT_INVALID_BASE64, "Invalid Base64 certificate data");
  }
  std::vector<unsigned char> der;
  if (!base64_decode(b64, &der)) return fail(detail, CERT_INVALID_BASE64, "Invalid Base64 certificate data");
  if (der.empty() || der.size() > CERT_DER_MAX) return fail(detail, CERT_TOO_LARGE, "Certificate data is too large");
  crt_chain chain;
  size_t at = 0;
  while (at < der.size()) {
    // Each certificate is one DER SEQUENCE; its own length says where the
    // next one starts.
    unsigned char *p = der.data() + at;
    unsigned char *const end = der.data() + der.size();
    size_t length = 0;
    if (mbedtls_asn1_get_tag(&p, end, &length, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0)
      return fail(detail, CERT_INVALID_CERTIFICATE, "Invalid DER certificate chain");
    const size_t total = static_cast<size_t>(p - (der.data() + at)) + length;
    if (total == 0 || at + total > der.size() || mbedtls_x509_crt_parse_der(&chain.crt, der.data() + at, total) != 0)
      return fail(detail, CERT_INVALID_CERTIFICATE, "Invalid DER certificate chain");
    at += total;
  }
  return chain_to_pem(&chain.crt, pem, count, detail);
}
