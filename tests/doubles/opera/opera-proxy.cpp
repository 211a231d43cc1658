// Stand-in for the Opera proxy program: a local HTTP proxy (plain requests
// and CONNECT) on its bind address, 127.0.0.1:18080 unless
// `-bind-address HOST:PORT` says otherwise. The real program reaches the web
// through Opera's servers; this one runs Debian's tinyproxy on that address,
// which reaches the web directly. Nothing of Opera's regions, credentials or
// API is implemented; any other flag is refused. The tinyproxy configuration
// goes to $KX_OPERA_PROXY_DIR (default /var/run).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char **argv) {
  std::string bind = "127.0.0.1:18080";
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-bind-address") == 0 && i + 1 < argc) {
      bind = argv[++i];
      continue;
    }
    fprintf(stderr, "opera-proxy (stand-in): only -bind-address HOST:PORT is implemented, not '%s'\n", argv[i]);
    return 2;
  }
  const size_t colon = bind.rfind(':');
  if (colon == std::string::npos || colon == 0 || bind.find(':') != colon) {
    fprintf(stderr, "opera-proxy (stand-in): bind address '%s' is not HOST:PORT (IPv4)\n", bind.c_str());
    return 2;
  }
  const std::string host = bind.substr(0, colon), port = bind.substr(colon + 1);
  const char *dir_env = getenv("KX_OPERA_PROXY_DIR");
  const std::string dir = dir_env && *dir_env ? dir_env : "/var/run";
  mkdir(dir.c_str(), 0755);
  const std::string conf = dir + "/opera-proxy-" + port + ".tinyproxy.conf";
  FILE *f = fopen(conf.c_str(), "w");
  if (!f) {
    perror("opera-proxy (stand-in): configuration");
    return 1;
  }
  fprintf(f, "Port %s\nListen %s\nTimeout 60\nMaxClients 20\nLogLevel Error\n", port.c_str(), host.c_str());
  fclose(f);
  execlp("tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), static_cast<char *>(nullptr));
  perror("opera-proxy (stand-in): tinyproxy");
  return 127;
}
