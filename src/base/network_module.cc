// The transfer library as a module: libcurl and the TLS library linked into one shared
// object whose only exported symbol is the table below (see network_module.h). The worker
// opens it at its first request (network_loader.cc).
#include "base/network_module.h"

#include "base/tls_library.h"

namespace {

CURLcode easy_setopt_long(CURL* easy, CURLoption option, long value) {
  return curl_easy_setopt(easy, option, value);
}
CURLcode easy_setopt_pointer(CURL* easy, CURLoption option, void* value) {
  return curl_easy_setopt(easy, option, value);
}
// libcurl reads the argument as the callback type the option names; every function pointer
// is passed alike.
CURLcode easy_setopt_function(CURL* easy, CURLoption option, void (*value)()) {
  return curl_easy_setopt(easy, option, value);
}
CURLcode easy_setopt_off_t(CURL* easy, CURLoption option, curl_off_t value) {
  return curl_easy_setopt(easy, option, value);
}
CURLcode easy_getinfo(CURL* easy, CURLINFO info, void* out) {
  return curl_easy_getinfo(easy, info, out);
}

const velmora::NetworkTable kTable = {
    .version = velmora::kNetworkTableVersion,
    .size = sizeof(velmora::NetworkTable),
    .run_holding_back_tls_init = velmora::run_holding_back_tls_init,
    .init_tls_for_transfer = velmora::init_tls_for_transfer,
    .global_init = curl_global_init,
    .easy_init = curl_easy_init,
    .easy_cleanup = curl_easy_cleanup,
    .easy_reset = curl_easy_reset,
    .easy_setopt_long = easy_setopt_long,
    .easy_setopt_pointer = easy_setopt_pointer,
    .easy_setopt_function = easy_setopt_function,
    .easy_setopt_off_t = easy_setopt_off_t,
    .easy_getinfo = easy_getinfo,
    .easy_strerror = curl_easy_strerror,
    .multi_init = curl_multi_init,
    .multi_cleanup = curl_multi_cleanup,
    .multi_add_handle = curl_multi_add_handle,
    .multi_remove_handle = curl_multi_remove_handle,
    .multi_perform = curl_multi_perform,
    .multi_poll = curl_multi_poll,
    .multi_timeout = curl_multi_timeout,
    .multi_info_read = curl_multi_info_read,
    .multi_strerror = curl_multi_strerror,
    .slist_append = curl_slist_append,
    .slist_free_all = curl_slist_free_all,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const velmora::NetworkTable*
velmora_network_table() {
  return &kTable;
}
