// The operation interface as the main client binds it: by name, from the loaded library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

// The library next to the test program, by its full path: under the sanitizers the
// loader would search from the sanitizer's runtime rather than from here.
void* LoadWirelane() {
  char path[4096] = {};
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  std::string folder = length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
  folder = folder.substr(0, folder.find_last_of('/') + 1);
  void* library = dlopen((folder + "libWirelane.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) ADD_FAILURE() << dlerror();
  return library;
}

constexpr const char* kExportedNames[] = {
    "NWO_GetMessageName",        "NWOA_SetCurUserClientInfo", "NWOA_IsInternetAvailable",
    "NWOA_SetInternetReachability", "NWOA_SSL_Init",          "NWOA_ReleaseItem",
    "NWOA_FS_DelTaskFromServer", "NWOA_GS_GetVersion",       "NWOA_OpenAPI",
    "NWOA_CloseAPI",             "NWOA_LogOut",              "NWOA_SetCurrentUserAccountInfo",
    "NWOA_IsAuthReady",          "NWOA_GetConnectedIP",      "NWOA_GetValidConnectedIP",
    "NWOA_KickUser",             "NWOA_StartLogin",           "NWOA_AgainUngracefulLogin", "NWOA_GetConnectedInfo",     "NWOA_SetProxyInfo",         "NWOA_TestConVuvServer",    "NWOA_CloseTestConVuvServer",
};

TEST(OperationExports, EveryOperationIsLoadableByName) {
  void* library = LoadWirelane();
  ASSERT_NE(library, nullptr);
  for (const char* name : kExportedNames) EXPECT_NE(dlsym(library, name), nullptr) << name;
  using NameFn = const char* (*)(int);
  auto name = reinterpret_cast<NameFn>(dlsym(library, "NWO_GetMessageName"));
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name(246), "SOCKNET_CLOSE");
  dlclose(library);
}

TEST(OperationExports, InternalClassesStayHidden) {
  void* library = LoadWirelane();
  ASSERT_NE(library, nullptr);
  // The carriers' tables are internal to the library.
  EXPECT_EQ(dlsym(library, "_ZTVN8wirelane14CParam_LoginResE"), nullptr);
  dlclose(library);
}

}  // namespace
