#include "core/db/libpq.h"

#include <dlfcn.h>

#include <string>

namespace velmora::core::db {
namespace {

constexpr const char* kLibraryName = "libpq.so.5";

struct Loaded {
  LibPq functions;
  std::string failure;  // empty when every function was found
};

Loaded load() {
  Loaded loaded;
  auto failed = [&](const char* why) {
    loaded.failure = std::string("cannot load the PostgreSQL client library (") + kLibraryName +
                     "): " + (why != nullptr ? why : "unknown error");
    return loaded;
  };
  // Kept for the life of the process: connections may be open until its very end.
  void* library = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return failed(::dlerror());
#define VELMORA_LIBPQ_FIND(name)                                                        \
  loaded.functions.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name)); \
  if (loaded.functions.name == nullptr) return failed(::dlerror());
  VELMORA_LIBPQ_FUNCTIONS(VELMORA_LIBPQ_FIND)
#undef VELMORA_LIBPQ_FIND
  return loaded;
}

const Loaded& loaded() {
  static const Loaded once = load();
  return once;
}

}  // namespace

Status load_libpq() {
  if (!loaded().failure.empty()) return fail(loaded().failure);
  return {};
}

const LibPq& libpq() { return loaded().functions; }

}  // namespace velmora::core::db
