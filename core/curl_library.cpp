// libcurl, loaded on first use. Debian's and many firmware builds' libcurl
// pulls some twenty further libraries (TLS stacks, Kerberos, LDAP, IDN); the
// dynamic loader spends most of a short command's start on their symbol
// relocations, although only the daemon's HTTP work needs them. So the
// program is not linked against libcurl: the functions it calls are defined
// here and forward to the library opened the first time one of them runs.
//
// When the library cannot be opened, each function answers as libcurl does
// when it is out of resources (a null handle, CURLE_FAILED_INIT,
// CURLM_INTERNAL_ERROR, CURLUE_OUT_OF_MEMORY), which every caller already
// handles as a failed transfer, and the reason is logged once.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

#include "core/logger.h"

namespace {

constexpr const char *kModule = "http";
// The soname of libcurl's current ABI (stable since libcurl 7.16).
constexpr const char *kLibrarySoname = "libcurl.so.4";

// The entry points the program uses, resolved together: the library is used
// only when all of them are present.
struct curl_entry_points {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_global_cleanup) global_cleanup = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_escape) easy_escape = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_setopt) multi_setopt = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
};

template <typename Fn>
bool resolve(void *library, const char *name, Fn *out) {
  *out = reinterpret_cast<Fn>(dlsym(library, name));
  return *out != nullptr;
}

bool resolve_all(void *library, curl_entry_points *e) {
  return resolve(library, "curl_global_init", &e->global_init) &&
         resolve(library, "curl_global_cleanup", &e->global_cleanup) &&
         resolve(library, "curl_easy_init", &e->easy_init) &&
         resolve(library, "curl_easy_cleanup", &e->easy_cleanup) &&
         resolve(library, "curl_easy_setopt", &e->easy_setopt) &&
         resolve(library, "curl_easy_perform", &e->easy_perform) &&
         resolve(library, "curl_easy_getinfo", &e->easy_getinfo) &&
         resolve(library, "curl_easy_strerror", &e->easy_strerror) &&
         resolve(library, "curl_easy_escape", &e->easy_escape) && resolve(library, "curl_free", &e->free) &&
         resolve(library, "curl_slist_append", &e->slist_append) &&
         resolve(library, "curl_slist_free_all", &e->slist_free_all) &&
         resolve(library, "curl_multi_init", &e->multi_init) &&
         resolve(library, "curl_multi_cleanup", &e->multi_cleanup) &&
         resolve(library, "curl_multi_setopt", &e->multi_setopt) &&
         resolve(library, "curl_multi_add_handle", &e->multi_add_handle) &&
         resolve(library, "curl_multi_remove_handle", &e->multi_remove_handle) &&
         resolve(library, "curl_multi_perform", &e->multi_perform) &&
         resolve(library, "curl_multi_poll", &e->multi_poll) &&
         resolve(library, "curl_multi_info_read", &e->multi_info_read) && resolve(library, "curl_url", &e->url) &&
         resolve(library, "curl_url_cleanup", &e->url_cleanup) && resolve(library, "curl_url_set", &e->url_set) &&
         resolve(library, "curl_url_get", &e->url_get);
}

// The resolved entry points, or null when the library is missing or lacks
// one of them. Opened once; the library stays loaded for the process's life.
const curl_entry_points *curl_library() {
  static const curl_entry_points *loaded = [] () -> const curl_entry_points * {
    static curl_entry_points entry_points;
    void *library = dlopen(kLibrarySoname, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      const char *why = dlerror();
      logger_log(LOG_LEVEL_ERR, kModule, "libcurl unavailable: %s", why ? why : "cannot be opened");
      return nullptr;
    }
    if (!resolve_all(library, &entry_points)) {
      logger_log(LOG_LEVEL_ERR, kModule, "libcurl unavailable: %s lacks a required function", kLibrarySoname);
      dlclose(library);
      return nullptr;
    }
    return &entry_points;
  }();
  return loaded;
}

// Reads the one value that follows an option, by the type the option's
// number range gives it (libcurl reads its variadic options the same way).
struct option_value {
  long number = 0;
  void *pointer = nullptr;
  curl_off_t offset = 0;
};

enum class option_kind { number, pointer, offset };

option_kind kind_of(int option) {
  if (option < CURLOPTTYPE_OBJECTPOINT) return option_kind::number;
  if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) return option_kind::offset;
  return option_kind::pointer;  // object, function and blob options
}

option_value read_option(int option, va_list args) {
  option_value value;
  switch (kind_of(option)) {
    case option_kind::number: value.number = va_arg(args, long); break;
    case option_kind::offset: value.offset = va_arg(args, curl_off_t); break;
    case option_kind::pointer: value.pointer = va_arg(args, void *); break;
  }
  return value;
}

template <typename Setopt, typename Handle, typename Option>
auto forward_option(Setopt setopt, Handle *handle, Option option, const option_value &value) {
  switch (kind_of(option)) {
    case option_kind::number: return setopt(handle, option, value.number);
    case option_kind::offset: return setopt(handle, option, value.offset);
    case option_kind::pointer: break;
  }
  return setopt(handle, option, value.pointer);
}

}  // namespace

// The signatures are libcurl's own: the named argument before the variable
// part is an enum, which every ABI this runs on passes as an int, the
// promoted type va_start needs. clang flags it regardless.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long flags) {
  const curl_entry_points *lib = curl_library();
  return lib ? lib->global_init(flags) : CURLE_FAILED_INIT;
}

void curl_global_cleanup(void) {
  if (const curl_entry_points *lib = curl_library()) lib->global_cleanup();
}

CURL *curl_easy_init(void) {
  const curl_entry_points *lib = curl_library();
  return lib ? lib->easy_init() : nullptr;
}

void curl_easy_cleanup(CURL *curl) {
  if (const curl_entry_points *lib = curl_library()) lib->easy_cleanup(curl);
}

CURLcode curl_easy_setopt(CURL *curl, CURLoption option, ...) {
  const curl_entry_points *lib = curl_library();
  if (!lib) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  option_value value = read_option(option, args);
  va_end(args);
  return forward_option(lib->easy_setopt, curl, option, value);
}

CURLcode curl_easy_perform(CURL *curl) {
  const curl_entry_points *lib = curl_library();
  return lib ? lib->easy_perform(curl) : CURLE_FAILED_INIT;
}

// Every information item is returned through one pointer argument.
CURLcode curl_easy_getinfo(CURL *curl, CURLINFO info, ...) {
  const curl_entry_points *lib = curl_library();
  if (!lib) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void *out = va_arg(args, void *);
  va_end(args);
  return lib->easy_getinfo(curl, info, out);
}

const char *curl_easy_strerror(CURLcode code) {
  const curl_entry_points *lib = curl_library();
  return lib ? lib->easy_strerror(code) : "libcurl unavailable";
}

char *curl_easy_escape(CURL *curl, const char *text, int length) {
  const curl_entry_points *lib = curl_library();
  return lib ? lib->easy_escape(curl, text, length) : nullptr;
}

void curl_free(void *p) {
  if (const curl_entry_points *lib = curl_library()) lib->free(p);
}

struct curl_slist *curl_slist_append(struct curl_slist *list, const char *text) {
  const curl_entry_points *lib = curl_library();
  return lib ? lib->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist *list) {
  if (const curl_entry_points *lib = curl_library()) lib->slist_free_all(list);
}

CURLM *curl_multi_init(void) {
  const curl_entry_points *lib = curl_library();
  return lib ? lib->multi_init() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM *multi) {
  const curl_entry_points *lib = curl_library();
  return lib ? lib->multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_setopt(CURLM *multi, CURLMoption option, ...) {
  const curl_entry_points *lib = curl_library();
  if (!lib) return CURLM_INTERNAL_ERROR;
  va_list args;
  va_start(args, option);
  option_value value = read_option(option, args);
  va_end(args);
  return forward_option(lib->multi_setopt, multi, option, value);
}

CURLMcode curl_multi_add_handle(CURLM *multi, CURL *curl) {
  const curl_entry_points *lib = curl_library();
  return lib ? lib->multi_add_handle(multi, curl) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM *multi, CURL *curl) {
  const curl_entry_points *lib = curl_library();
  return lib ? lib->multi_remove_handle(multi, curl) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM *multi, int *running) {
  const curl_entry_points *lib = curl_library();
  return lib ? lib->multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM *multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                          int *numfds) {
  const curl_entry_points *lib = curl_library();
  return lib ? lib->multi_poll(multi, extra_fds, extra_nfds, timeout_ms, numfds) : CURLM_INTERNAL_ERROR;
}

CURLMsg *curl_multi_info_read(CURLM *multi, int *messages_left) {
  const curl_entry_points *lib = curl_library();
  return lib ? lib->multi_info_read(multi, messages_left) : nullptr;
}

CURLU *curl_url(void) {
  const curl_entry_points *lib = curl_library();
  return lib ? lib->url() : nullptr;
}

void curl_url_cleanup(CURLU *handle) {
  if (const curl_entry_points *lib = curl_library()) lib->url_cleanup(handle);
}

CURLUcode curl_url_set(CURLU *handle, CURLUPart part, const char *content, unsigned int flags) {
  const curl_entry_points *lib = curl_library();
  return lib ? lib->url_set(handle, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU *handle, CURLUPart part, char **content, unsigned int flags) {
  const curl_entry_points *lib = curl_library();
  return lib ? lib->url_get(handle, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
