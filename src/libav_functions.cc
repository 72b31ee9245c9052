#include "src/libav_functions.h"

#include <dlfcn.h>

#include <string>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/version.h>
#include <libavformat/version.h>
#include <libavutil/macros.h>
#include <libavutil/version.h>
}

#include "vandelor_protocol/base/errors.h"

namespace vandelor_protocol::detail {

namespace {

// The sonames of the headers compiled against, so that the layouts of the
// structures this library touches are those of the library loaded.
constexpr const char* kAvutil = "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);
constexpr const char* kAvcodec = "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
constexpr const char* kAvformat = "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR);

void* Open(const char* soname) {
  // Never closed: the table is kept for the life of the process.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    throw base::RuntimeError(
        fmt::format("Cannot load {}, which video tasks need: {}", soname, why ? why : "unknown error"));
  }
  return handle;
}

template <typename Function>
Function Resolve(void* handle, const char* soname, const char* name) {
  ::dlerror();
  void* symbol = ::dlsym(handle, name);
  if (!symbol) {
    const char* why = ::dlerror();
    throw base::RuntimeError(
        fmt::format("Cannot find {} in {}: {}", name, soname, why ? why : "the symbol is null"));
  }
  return reinterpret_cast<Function>(symbol);
}

LibavFunctions Load() {
  struct Library {
    const char* soname;
    void* handle;
  };
  // In dependency order.
  const Library avutil{kAvutil, Open(kAvutil)};
  const Library avcodec{kAvcodec, Open(kAvcodec)};
  const Library avformat{kAvformat, Open(kAvformat)};
  LibavFunctions table;
#define VP_LIBAV_RESOLVE(library, function) \
  table.function = Resolve<decltype(&::function)>(library.handle, library.soname, #function);
  VP_LIBAV_FUNCTIONS(VP_LIBAV_RESOLVE)
#undef VP_LIBAV_RESOLVE
  return table;
}

}  // namespace

const LibavFunctions& libav() {
  // A throwing initialiser leaves the static uninitialised: the next call loads again.
  static const LibavFunctions& table = *new LibavFunctions(Load());
  return table;
}

}  // namespace vandelor_protocol::detail
