#include "scrape/curl_on_demand.hpp"

// The definitions below take the functions' own names, which libcurl's
// type-checking macros would otherwise rewrite.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <mutex>

namespace {

// The soname of the libcurl whose headers this program is built with.
constexpr const char* kLibrary = "libcurl.so.4";

struct Library {
  CURLcode (*globalInit)(long);
  CURL* (*easyInit)();
  CURLcode (*easySetopt)(CURL*, CURLoption, ...);
  CURLcode (*easyPerform)(CURL*);
  CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...);
  void (*easyReset)(CURL*);
  void (*easyCleanup)(CURL*);
  const char* (*easyStrerror)(CURLcode);
  curl_slist* (*slistAppend)(curl_slist*, const char*);
  void (*slistFreeAll)(curl_slist*);
  CURLcode initialised;
};

std::mutex loading;
std::atomic<const Library*> loadedLibrary{nullptr};
std::string failure;  // under `loading`

template <typename Function>
bool resolve(void* handle, const char* name, Function& function) {
  function = reinterpret_cast<Function>(::dlsym(handle, name));
  if (function == nullptr) failure = std::string(kLibrary) + ": no symbol " + name;
  return function != nullptr;
}

// The loaded library, loading it on the first call; null when it cannot be.
const Library* library() {
  if (const Library* loaded = loadedLibrary.load(std::memory_order_acquire)) return loaded;
  std::lock_guard lock(loading);
  if (const Library* loaded = loadedLibrary.load(std::memory_order_relaxed)) return loaded;
  void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    failure = why != nullptr ? why : kLibrary;
    return nullptr;
  }
  static Library table;
  if (!resolve(handle, "curl_global_init", table.globalInit) ||
      !resolve(handle, "curl_easy_init", table.easyInit) ||
      !resolve(handle, "curl_easy_setopt", table.easySetopt) ||
      !resolve(handle, "curl_easy_perform", table.easyPerform) ||
      !resolve(handle, "curl_easy_getinfo", table.easyGetinfo) ||
      !resolve(handle, "curl_easy_reset", table.easyReset) ||
      !resolve(handle, "curl_easy_cleanup", table.easyCleanup) ||
      !resolve(handle, "curl_easy_strerror", table.easyStrerror) ||
      !resolve(handle, "curl_slist_append", table.slistAppend) ||
      !resolve(handle, "curl_slist_free_all", table.slistFreeAll)) {
    ::dlclose(handle);
    return nullptr;
  }
  // Once, before any other call, as libcurl asks.
  table.initialised = table.globalInit(CURL_GLOBAL_DEFAULT);
  failure.clear();
  loadedLibrary.store(&table, std::memory_order_release);
  return &table;
}

}  // namespace

std::string curlLoadFailure() {
  std::lock_guard lock(loading);
  return failure;
}

// The functions below are the ones <curl/curl.h> declares. A handle or list
// exists only once the library is loaded, so only the functions that start
// something can meet an unloaded library.

// The last named parameters of the two variadic functions are enums, as
// libcurl declares them (and libcurl's own definitions start their argument
// lists from them the same way); clang warns about that.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long) {
  const Library* lib = library();
  return lib != nullptr ? lib->initialised : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const Library* lib = library();
  return lib != nullptr ? lib->easyInit() : nullptr;
}

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  const Library* lib = library();
  if (lib == nullptr) return CURLE_FAILED_INIT;
  // The value's type follows from the option's number, as in libcurl itself.
  using AnyFunction = void (*)();
  va_list args;
  va_start(args, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = lib->easySetopt(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = lib->easySetopt(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    result = lib->easySetopt(handle, option, va_arg(args, AnyFunction));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = lib->easySetopt(handle, option, va_arg(args, curl_off_t));
  } else {
    result = lib->easySetopt(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

CURLcode curl_easy_perform(CURL* handle) {
  const Library* lib = library();
  return lib != nullptr ? lib->easyPerform(handle) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  const Library* lib = library();
  if (lib == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  const CURLcode result = lib->easyGetinfo(handle, info, va_arg(args, void*));  // always a pointer
  va_end(args);
  return result;
}

void curl_easy_reset(CURL* handle) {
  if (const Library* lib = library()) lib->easyReset(handle);
}

void curl_easy_cleanup(CURL* handle) {
  if (const Library* lib = library()) lib->easyCleanup(handle);
}

const char* curl_easy_strerror(CURLcode code) {
  const Library* lib = library();
  return lib != nullptr ? lib->easyStrerror(code) : "libcurl is not loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const Library* lib = library();
  return lib != nullptr ? lib->slistAppend(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (const Library* lib = library()) lib->slistFreeAll(list);
}

}  // extern "C"
