// Stand-in for the platform's `ubus` command: `list [PATH]`, `list -v`,
// `call PATH METHOD [JSON]`, with the options -s SOCKET, -t SECONDS, -S and
// -v, printing exactly what the platform's command prints (indented or -S
// compact JSON; the same error lines and exit codes, which depend on whether
// standard error is a terminal). Other commands (listen, send, monitor,
// subscribe, wait_for) are refused: the test broker serves no events.
// Fixed objects for tests are served by the separate stand-in ubus_fixtures.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/blobmsg.h"
#include "platform/blobmsg_json.h"
#include "platform/ubus_client.h"

namespace {

bool g_simple = false;
bool g_verbose = false;
int g_timeout_s = 30;

void usage(const char *prog) {
  fprintf(stderr,
          "Usage: %s [<options>] <command> [arguments...]\n"
          "Options:\n"
          " -s <socket>:\t\tSet the unix domain socket to connect to\n"
          " -t <timeout>:\t\tSet the timeout (in seconds) for a command to complete\n"
          " -S:\t\t\tUse simplified output (for scripts)\n"
          " -v:\t\t\tMore verbose output\n"
          "\n"
          "Commands:\n"
          " - list [<path>]\t\t\tList objects\n"
          " - call <path> <method> [<message>]\tCall an object method\n"
          "\n",
          prog);
}

const char *type_word(uint32_t type) {
  switch (type) {
    case BLOBMSG_TYPE_INT8: return "Boolean";
    case BLOBMSG_TYPE_INT32: return "Integer";
    case BLOBMSG_TYPE_STRING: return "String";
    case BLOBMSG_TYPE_ARRAY: return "Array";
    case BLOBMSG_TYPE_TABLE: return "Table";
    default: return "(unknown)";
  }
}

void print_object(ubus_context *, const ubus_object_data *o) {
  if (!g_verbose || g_simple) {
    printf("%s\n", o->path);
    return;
  }
  printf("'%s' @%08x\n", o->path, o->id);
  if (!o->signature) return;
  for (const blob_attr *m : blob_children(o->signature)) {
    std::string line = "\t";
    blobmsg_format_json_string(&line, blobmsg_name(m), blobmsg_namelen(m));
    line += ":{";
    bool first = true;
    for (const blob_attr *arg : blobmsg_children(m)) {
      if (!first) line += ",";
      first = false;
      blobmsg_format_json_string(&line, blobmsg_name(arg), blobmsg_namelen(arg));
      line += ":\"";
      line += type_word(blobmsg_get_u32(arg));
      line += "\"";
    }
    line += "}";
    printf("%s\n", line.c_str());
  }
}

int cmd_list(ubus_context *ctx, int argc, char **argv) {
  if (argc > 1) return -2;
  return ubus_lookup(ctx, argc == 1 ? argv[0] : nullptr, print_object);
}

// Not on a terminal the failing call is repeated in full; the caller's exit
// status is then 256 - N.
int call_failed(int argc, char **argv, int status) {
  if (isatty(fileno(stderr))) return status;
  std::string line = "Command failed: ubus call ";
  for (int i = 0; i < argc; i++) {
    line += argv[i];
    line += ' ';
  }
  fprintf(stderr, "%s(%s)\n", line.c_str(), ubus_strerror(status));
  return -status;
}

void print_reply(ubus_request *, int, const blob_attr *msg) {
  std::string out;
  if (!blobmsg_format_json_body(&out, blob_data(msg), blob_len(msg), true, !g_simple)) return;
  printf("%s\n", out.c_str());
  fflush(stdout);
}

int cmd_call(ubus_context *ctx, int argc, char **argv) {
  if (argc < 2 || argc > 3) return -2;
  blob_buf b;
  blobmsg_buf_init(&b);
  if (argc == 3 && !blobmsg_add_json_from_string(&b, argv[2])) return call_failed(argc, argv, UBUS_STATUS_PARSE_ERROR);
  uint32_t id = 0;
  int rc = ubus_lookup_id(ctx, argv[0], &id);
  if (rc != UBUS_STATUS_OK) return rc;
  rc = ubus_invoke(ctx, id, argv[1], b.head(), print_reply, g_timeout_s * 1000);
  if (rc != UBUS_STATUS_OK) return call_failed(argc, argv, rc);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  const char *prog = argv[0];
  const char *socket_path = nullptr;
  int ch;
  while ((ch = getopt(argc, argv, "m:M:s:t:Sv")) != -1) {
    switch (ch) {
      case 's':
        socket_path = optarg;
        break;
      case 't':
        g_timeout_s = atoi(optarg);
        break;
      case 'S':
        g_simple = true;
        break;
      case 'v':
        g_verbose = true;
        break;
      case 'm':
      case 'M':
        break; // monitor filters; monitor itself is not served
      default:
        usage(prog);
        return 1;
    }
  }
  argc -= optind;
  argv += optind;
  if (argc < 1) {
    usage(prog);
    return 1;
  }
  const char *cmd = argv[0];
  if (strcmp(cmd, "list") != 0 && strcmp(cmd, "call") != 0) {
    usage(prog);
    return 1;
  }
  ubus_context_ptr ctx(ubus_connect(socket_path));
  if (!ctx) {
    fprintf(stderr, "Failed to connect to ubus\n");
    return -1;
  }
  ctx->broker_timeout_ms = g_timeout_s * 1000;
  int rc = strcmp(cmd, "list") == 0 ? cmd_list(ctx.get(), argc - 1, argv + 1) : cmd_call(ctx.get(), argc - 1, argv + 1);
  fflush(stdout);
  if (rc > 0)
    fprintf(stderr, "Command failed: %s\n", ubus_strerror(rc));
  else if (rc == -2)
    usage(prog);
  return rc;
}
