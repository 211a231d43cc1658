// Stand-in for marrowby-bridge: checks its arguments and the request text as
// the real program would, then answers by the app link's last path word:
//   ok      the links below on standard output, exit 0
//   limit   "error: device limit reached" on standard error, exit 1
//   busy    "429 too many requests, try again later" on standard error, exit 1
//   hang    never answers (the caller's deadline must end it)
//   nul     links separated by NUL bytes, exit 0
//   big     2 MiB of the links, exit 0
//   chatty  a refusal naming a provider URL with its credentials, then 2 MiB
//           of trace on standard error, exit 1
// Anything else: "error: unknown subscription <link>" on standard error, exit 1.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {

int usage(const char *why) {
  fprintf(stderr, "marrowby-bridge: %s\n", why);
  return 2;
}

bool ends_with_ms(const std::string &text) {
  if (text.size() < 3 || text.compare(text.size() - 2, 2, "ms") != 0) return false;
  for (size_t i = 0; i + 2 < text.size(); i++)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  bool links = false, timeout = false;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage("option without a value");
    std::string value = argv[++i];
    if (arg == "--format" && value == "links") {
      links = true;
    } else if (arg == "--timeout" && ends_with_ms(value)) {
      timeout = true;
    } else if (arg == "--proxy" && value.find("://") != std::string::npos) {
    } else {
      return usage("bad argument");
    }
  }
  if (!links || !timeout) return usage("--format links and --timeout are required");
  std::string url;
  if (!std::getline(std::cin, url)) return usage("no request on standard input");
  std::string header;
  while (std::getline(std::cin, header))
    if (header.find(": ") == std::string::npos) return usage("malformed header line");
  if (url.rfind("happ://", 0) != 0 && url.rfind("v2raytun://", 0) != 0 && url.rfind("incy://", 0) != 0)
    return usage("not an app link");
  std::string word = url.substr(url.find_last_of('/') + 1);
  const char *body =
      "vless://b831381d-6324-4d53-ad4f-8cda48b30811@a.example:443?security=tls&type=tcp#one\n"
      "trojan://secret-pass@b.example:443?security=tls#two\n";
  if (word == "ok") {
    fputs(body, stdout);
    return 0;
  }
  if (word == "big") {
    // A provider with a large list: 2 MiB of the same links.
    for (size_t sent = 0; sent < (size_t(2) << 20); sent += strlen(body)) fputs(body, stdout);
    return 0;
  }
  if (word == "nul") {
    std::string text(body);
    for (char &c : text)
      if (c == '\n') c = '\0';
    fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  if (word == "limit") {
    fputs("error: device limit reached\n", stderr);
    return 1;
  }
  if (word == "busy") {
    fputs("429 too many requests, try again later\n", stderr);
    return 1;
  }
  if (word == "chatty") {
    fputs("error: https://user:secret@provider.example/sub forbidden; trace:", stderr);
    const char *trace = " 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde";
    for (size_t sent = 0; sent < (size_t(2) << 20); sent += strlen(trace)) fputs(trace, stderr);
    fputs("\n", stderr);
    return 1;
  }
  if (word == "hang") {
    for (;;) pause();
  }
  fprintf(stderr, "error: unknown subscription %s\n", url.c_str());
  return 1;
}
