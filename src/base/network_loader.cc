// The worker's side of the transfer library as a module: the libcurl calls the HTTP client
// makes, and the TLS set-up it asks for, each passed on to the module's table. The HTTP
// client calls load_network_library before anything else, so every call below finds the
// table in place; one that does not fails as libcurl fails when it cannot start.
#include <curl/curl.h>
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string>
#include <string_view>

#include "base/file_io.h"
#include "base/network_library.h"
#include "base/network_module.h"
#include "base/tls_library.h"

namespace velmora {
namespace {

std::atomic<const NetworkTable*> loaded_table = nullptr;

const NetworkTable* table() { return loaded_table.load(std::memory_order_acquire); }

// The folder of this program's own file (the link's target, so a link in another folder
// still finds the module beside the real program).
std::string own_folder() {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  return parent_path(std::string_view(self, static_cast<std::size_t>(n)));
}

std::string open_module() {
  const std::string folder = own_folder();
  if (folder.empty())
    return "the network library cannot be found: this program's own folder is unknown.";
  const std::string path = folder + "/" + kNetworkModuleFile;
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // The loader's text starts with the file's path.
    const char* why = ::dlerror();
    return std::string("the network library could not be loaded: ") +
           (why ? why : path + ": unknown error") + ".";
  }
  using TableFunction = const NetworkTable* (*)();
  auto get = reinterpret_cast<TableFunction>(::dlsym(handle, kNetworkTableSymbol));
  const NetworkTable* found = get ? get() : nullptr;
  if (!found || found->version != kNetworkTableVersion || found->size != sizeof(NetworkTable)) {
    ::dlclose(handle);
    return "the network library " + path + " does not belong to this version of the program.";
  }
  // The module stays loaded for the life of the process.
  loaded_table.store(found, std::memory_order_release);
  return {};
}

}  // namespace

Status load_network_library() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] { failure = open_module(); });
  if (!failure.empty()) return fail(failure);
  return {};
}

void run_holding_back_tls_init(void (*setup)()) {
  if (const NetworkTable* t = table()) t->run_holding_back_tls_init(setup);
}

void init_tls_for_transfer() {
  if (const NetworkTable* t = table()) t->init_tls_for_transfer();
}

}  // namespace velmora

using velmora::table;

// libcurl's own names, declared by <curl/curl.h>; the option and information calls are
// macros there (type checks), hence the parentheses.
extern "C" {

CURLcode curl_global_init(long flags) {
  const velmora::NetworkTable* t = table();
  return t ? t->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const velmora::NetworkTable* t = table();
  return t ? t->easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* easy) {
  if (const velmora::NetworkTable* t = table()) t->easy_cleanup(easy);
}

void curl_easy_reset(CURL* easy) {
  if (const velmora::NetworkTable* t = table()) t->easy_reset(easy);
}

CURLcode(curl_easy_setopt)(CURL* easy, CURLoption option, ...) {
  const velmora::NetworkTable* t = table();
  if (!t) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode code;
  // The option's number says the type of its argument.
  if (option < CURLOPTTYPE_OBJECTPOINT)
    code = t->easy_setopt_long(easy, option, va_arg(args, long));
  else if (option < CURLOPTTYPE_FUNCTIONPOINT)
    code = t->easy_setopt_pointer(easy, option, va_arg(args, void*));
  else if (option < CURLOPTTYPE_OFF_T)
    code = t->easy_setopt_function(easy, option, va_arg(args, void (*)()));
  else if (option < CURLOPTTYPE_BLOB)
    code = t->easy_setopt_off_t(easy, option, va_arg(args, curl_off_t));
  else
    code = t->easy_setopt_pointer(easy, option, va_arg(args, void*));
  va_end(args);
  return code;
}

CURLcode(curl_easy_getinfo)(CURL* easy, CURLINFO info, ...) {
  const velmora::NetworkTable* t = table();
  if (!t) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return t->easy_getinfo(easy, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
  const velmora::NetworkTable* t = table();
  return t ? t->easy_strerror(code) : "the network library is not loaded";
}

CURLM* curl_multi_init() {
  const velmora::NetworkTable* t = table();
  return t ? t->multi_init() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  const velmora::NetworkTable* t = table();
  return t ? t->multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  const velmora::NetworkTable* t = table();
  return t ? t->multi_add_handle(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  const velmora::NetworkTable* t = table();
  return t ? t->multi_remove_handle(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  const velmora::NetworkTable* t = table();
  return t ? t->multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd* extra, unsigned extra_count, int timeout_ms,
                          int* ready) {
  const velmora::NetworkTable* t = table();
  return t ? t->multi_poll(multi, extra, extra_count, timeout_ms, ready) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_timeout(CURLM* multi, long* timeout_ms) {
  const velmora::NetworkTable* t = table();
  return t ? t->multi_timeout(multi, timeout_ms) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  const velmora::NetworkTable* t = table();
  return t ? t->multi_info_read(multi, queued) : nullptr;
}

const char* curl_multi_strerror(CURLMcode code) {
  const velmora::NetworkTable* t = table();
  return t ? t->multi_strerror(code) : "the network library is not loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const velmora::NetworkTable* t = table();
  return t ? t->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (const velmora::NetworkTable* t = table()) t->slist_free_all(list);
}

}  // extern "C"
