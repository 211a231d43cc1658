// The table of secret forms and the judgement of a logged line (see
// secret_rows.h).
#include "secret_rows.h"

#include "core/utf8_text.h"

const std::vector<secret_row> &secret_rows() {
  static const std::vector<secret_row> rows = {
      // UUIDs, URL user information and Base64 user information.
      {"a UUID", {"FATAL[0000] start service: initialize outbound[0]: vless b831381d-6324-4d53-ad4f-8cda48b30811 refused"},
       {"b831381d-6324-4d53-ad4f-8cda48b30811"}, "outbound[0]"},
      {"a UUID in capitals and braces", {"inbound users: {B831381D-6324-4D53-AD4F-8CDA48B30811} rejected"},
       {"B831381D-6324-4D53-AD4F-8CDA48B30811"}, "rejected"},
      {"URL user information", {"dial https://alice:opensesame@sub.example.com:8443/api?token=Tq8vX2mK9z failed"},
       {"opensesame", "Tq8vX2mK9z"}, "failed"},
      {"URL user information percent-encoded", {"fetch https://bob%40corp:Pw%24%24rd77q@h.example.com/ timed out"},
       {"bob%40corp", "Pw%24%24rd77q"}, "timed"},
      {"Base64 user information in ss://", {"parse ss://YWVzLTI1Ni1nY206c3dvcmRmaXNoOTk@1.2.3.4:8388#node: bad cipher"},
       {"YWVzLTI1Ni1nY206c3dvcmRmaXNoOTk"}, "cipher"},
      {"user information without a scheme", {"socks5 handshake alice:Xo9pLmQ3rT@192.0.2.7:1080 refused"},
       {"Xo9pLmQ3rT"}, "handshake"},
      {"a URL with JSON's escaped slashes", {"decode {\"url\":\"https:\\/\\/bob:Jz4kW8nV2c@h.example.com\\/sub\"} failed"},
       {"Jz4kW8nV2c"}, "decode"},
      {"a URL percent-encoded whole", {"GET /r?u=https%3A%2F%2Fbob%3AEc7hY3sQ1x%40h.example.com%2Fs&x=1 HTTP/1.1 404"},
       {"Ec7hY3sQ1x"}, "HTTP/1.1"},
      // Keys named for secrets, in their spellings.
      {"password=", {"outbound[0] shadowsocks password=Hn7rT2kP5w rejected"}, {"Hn7rT2kP5w"}, "rejected"},
      {"Password : value", {"hysteria2 Password : Vb3nM8qL4x wrong"}, {"Vb3nM8qL4x"}, "wrong"},
      {"passwd", {"auth failed passwd=Ff2dS9aQ7z"}, {"Ff2dS9aQ7z"}, "failed"},
      {"pass alone", {"trojan pass=Gg5hJ1kL3m dropped"}, {"Gg5hJ1kL3m"}, "dropped"},
      {"passphrase", {"tls passphrase=Pp4hR6sE2w bad"}, {"Pp4hR6sE2w"}, "bad"},
      {"passPhrase in JSON", {"{\"passPhrase\":\"Pq9hR1sE8v\"} bad"}, {"Pq9hR1sE8v"}, "bad"},
      {"psk:", {"wireguard psk: Ps8kQ2wE6r mismatch"}, {"Ps8kQ2wE6r"}, "mismatch"},
      {"auth=", {"hysteria auth=Au5tH7xY3z denied"}, {"Au5tH7xY3z"}, "denied"},
      {"auth_str", {"hysteria auth_str: As6tR2wQ9p denied"}, {"As6tR2wQ9p"}, "denied"},
      {"uuid=", {"vmess uuid=notaUuidButSecret9 invalid"}, {"notaUuidButSecret9"}, "invalid"},
      {"token=", {"clash api token=Tk3nZ8xC1v unauthorized"}, {"Tk3nZ8xC1v"}, "unauthorized"},
      {"access_token=", {"GET /sub?access_token=Ac9sT4kN2m&flag=1 401"}, {"Ac9sT4kN2m"}, "flag=1"},
      {"a *_token", {"oauth refresh_token: Rf4sH8tK1n expired"}, {"Rf4sH8tK1n"}, "expired"},
      {"secret=", {"shadowtls secret=Sc7rT3tQ5w short"}, {"Sc7rT3tQ5w"}, "short"},
      {"a *_secret", {"oauth client_secret=Cl1eNt5ecR invalid"}, {"Cl1eNt5ecR"}, "invalid"},
      {"private_key=", {"wireguard private_key=cHJpdmF0ZWtleQq invalid"}, {"cHJpdmF0ZWtleQq"}, "invalid"},
      {"privatekey", {"reality privatekey=Pk2vT6yU8i invalid"}, {"Pk2vT6yU8i"}, "invalid"},
      {"WireGuard's PrivateKey", {"[Interface] PrivateKey = Wg8pR1vK4tAbCdEfGh= parse error"}, {"Wg8pR1vK4tAbCdEfGh="},
       "parse"},
      {"presharedkey", {"peer presharedkey=Ps7hA2rE9d invalid"}, {"Ps7hA2rE9d"}, "invalid"},
      {"pre_shared_key", {"peer pre_shared_key: Pr3sH4rEdK invalid"}, {"Pr3sH4rEdK"}, "invalid"},
      {"secret_key", {"s3 secret_key=Sk8eY2vC6b denied"}, {"Sk8eY2vC6b"}, "denied"},
      {"secretKey in JSON", {"{\"secretKey\":\"Sk1eY9vC3n\"} denied"}, {"Sk1eY9vC3n"}, "denied"},
      {"secretkey", {"s3 secretkey=Sk5eY7vC2m denied"}, {"Sk5eY7vC2m"}, "denied"},
      {"api_key", {"provider api_key=Ap1kY4vD7s denied"}, {"Ap1kY4vD7s"}, "denied"},
      {"apiKey in JSON", {"{\"apiKey\": \"Ap9kY2vD5t\"} denied"}, {"Ap9kY2vD5t"}, "denied"},
      {"apikey", {"provider apikey=Ap3kY8vD1u denied"}, {"Ap3kY8vD1u"}, "denied"},
      {"X-Api-Key:", {"upstream X-Api-Key: Xa7pK3yQ9w forbidden"}, {"Xa7pK3yQ9w"}, "forbidden"},
      {"secret_access_key", {"aws_secret_access_key=Aw5sK8eY2q denied"}, {"Aw5sK8eY2q"}, "denied"},
      {"a *_key", {"vault encryption_key: En3cK7eY1r invalid"}, {"En3cK7eY1r"}, "invalid"},
      {"obfs-password", {"hy2 obfs-password: Ob4fS9pW2x mismatch"}, {"Ob4fS9pW2x"}, "mismatch"},
      {"Authorization: Bearer", {"request Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.Bz7eR3rK5t sent"},
       {"eyJhbGciOiJIUzI1NiJ9.Bz7eR3rK5t"}, "sent"},
      {"authorization=Basic", {"proxy authorization=Basic dXNlcjpCYTVpQzJhVQ== refused"}, {"dXNlcjpCYTVpQzJhVQ=="},
       "refused"},
      {"Cookie: pairs", {"request Cookie: theme=dark; sid=Ck8oK3iE5s sent"}, {"Ck8oK3iE5s"}, "sent"},
      {"Set-Cookie:", {"response Set-Cookie: sid=Sc4oK7iE2t; Path=/"}, {"Sc4oK7iE2t"}, "response"},
      // JSON and YAML.
      {"a JSON password", {"decode config: {\"type\":\"trojan\",\"password\":\"Js6nP1wD8f\"} failed"}, {"Js6nP1wD8f"},
       "decode"},
      {"JSON inside a JSON string", {"log {\\\"password\\\":\\\"Jj2sN9pW4e\\\"} end"}, {"Jj2sN9pW4e"}, "end"},
      {"a JSON array of passwords", {"users: {\"password\":[\"Ar1rY5aA3x\", \"Ar2rY6aB4y\"]} invalid"},
       {"Ar1rY5aA3x", "Ar2rY6aB4y"}, "invalid"},
      {"a YAML password", {"proxies[0]: password: Ym4lP7wD2g bad cipher"}, {"Ym4lP7wD2g"}, "cipher"},
      // Flags, private keys, control characters.
      {"a flag's next word", {"exec: naive --password Fl4gN3xT7w --listen socks://127.0.0.1:1080"}, {"Fl4gN3xT7w"},
       "--listen"},
      {"a Go flag's next word", {"usage: client -token Gf5lA8gT2v -server h.example.com"}, {"Gf5lA8gT2v"}, "-server"},
      {"a private key in one JSON string",
       {"decode {\"key\":\"-----BEGIN EC PRIVATE KEY-----\\nMHcCAQEEIBpk1bOdYwq\\n-----END EC PRIVATE KEY-----\"} bad"},
       {"MHcCAQEEIBpk1bOdYwq"}, "bad"},
      {"colours, a title, NUL-free C0 and C1",
       {"\x1b[31mFATAL\x1b[0m \x1b]0;title\x07 a\x01" "b \x9b" "31m c \xc2\x9b" "32m d \xc2\x85 e \x7f f"}, {}, "FATAL"},
  };
  return rows;
}

const std::vector<secret_row> &secret_rows_multiline() {
  static const std::vector<secret_row> rows = {
      {"a value on the line after its key", {"outbound[0] password=", "Nx7lN2vK5q"}, {"Nx7lN2vK5q"}, "outbound[0]"},
      {"pretty-printed JSON", {"{", "  \"type\": \"trojan\",", "  \"password\":", "    \"Pj4rT8yJ1s\"", "}"}, {"Pj4rT8yJ1s"},
       "trojan"},
      {"a pretty-printed JSON array", {"\"password\": [", "  \"Pa1rR3yA5x\",", "  \"Pa2rR4yA6y\"", "]"},
       {"Pa1rR3yA5x", "Pa2rR4yA6y"}, "password"},
      {"a YAML block scalar", {"proxies:", "  password: |", "    Yb7lK2sC9r"}, {"Yb7lK2sC9r"}, "proxies:"},
      {"a flag at the end of its line", {"exec: client --password", "Fe3nD6lN8x"}, {"Fe3nD6lN8x"}, "client"},
      {"a private key's block",
       {"load key:", "-----BEGIN PRIVATE KEY-----", "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSj",
        "AgEAAoIBAQC7Zx9k2mPbVw", "-----END PRIVATE KEY-----", "done"},
       {"MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSj", "AgEAAoIBAQC7Zx9k2mPbVw"}, "done"},
  };
  return rows;
}

std::string secret_row_fault(const std::string &line, const secret_row &row) {
  for (const std::string &secret : row.secrets)
    for (size_t at = 0; at + 6 <= secret.size(); ++at)
      if (line.find(secret.substr(at, 6)) != std::string::npos) return "holds \"" + secret.substr(at, 6) + "\" of a secret";
  for (size_t i = 0; i < line.size();) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    const size_t n = utf8_sequence_length(line, i);
    if (n == 0) return "holds a byte outside UTF-8 at " + std::to_string(i);
    if (c < 0x20 || c == 0x7f || (c == 0xc2 && static_cast<unsigned char>(line[i + 1]) < 0xa0))
      return "holds a control character at " + std::to_string(i);
    i += n;
  }
  return "";
}

std::string secret_row_text(const secret_row &row) {
  std::string text;
  for (const std::string &line : row.lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

std::string secret_row_filler(size_t size) {
  std::string filler = "mirror https://mirror.example.net/";
  if (filler.size() + 1 < size) filler.append(size - filler.size() - 1, 'p');
  return filler + " ";
}

std::string secret_row_plain_filler(size_t size) {
  std::string filler;
  while (filler.size() + 1 < size) filler += filler.size() % 5 == 4 ? ' ' : 'w';
  return filler + " ";
}
