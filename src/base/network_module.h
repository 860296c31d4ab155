// The table through which a program that opens the transfer library as a module calls it
// (network_loader.cc on the program's side, network_module.cc inside the module). Both sides
// are built from this one header; the module's table states its layout so that a module of
// another build is refused instead of called.
#pragma once

#include <curl/curl.h>

#include <cstdint>

namespace velmora {

// Raised whenever an entry is added, removed or changes its type.
inline constexpr std::uint32_t kNetworkTableVersion = 1;
inline constexpr const char* kNetworkTableSymbol = "velmora_network_table";

extern "C" {

// libcurl's option and information calls take their last argument through "...": the
// table has one fixed-type entry per kind of argument, which both sides can call safely.
struct NetworkTable {
  std::uint32_t version;
  std::uint32_t size;  // sizeof(NetworkTable) as the module was built

  void (*run_holding_back_tls_init)(void (*setup)());
  void (*init_tls_for_transfer)();

  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL* easy);
  void (*easy_reset)(CURL* easy);
  CURLcode (*easy_setopt_long)(CURL* easy, CURLoption option, long value);
  CURLcode (*easy_setopt_pointer)(CURL* easy, CURLoption option, void* value);
  CURLcode (*easy_setopt_function)(CURL* easy, CURLoption option, void (*value)());
  CURLcode (*easy_setopt_off_t)(CURL* easy, CURLoption option, curl_off_t value);
  CURLcode (*easy_getinfo)(CURL* easy, CURLINFO info, void* out);
  const char* (*easy_strerror)(CURLcode code);

  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM* multi);
  CURLMcode (*multi_add_handle)(CURLM* multi, CURL* easy);
  CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* easy);
  CURLMcode (*multi_perform)(CURLM* multi, int* running);
  CURLMcode (*multi_poll)(CURLM* multi, curl_waitfd* extra, unsigned extra_count, int timeout_ms,
                          int* ready);
  CURLMcode (*multi_timeout)(CURLM* multi, long* timeout_ms);
  CURLMsg* (*multi_info_read)(CURLM* multi, int* queued);
  const char* (*multi_strerror)(CURLMcode code);

  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
};

}  // extern "C"

}  // namespace velmora
