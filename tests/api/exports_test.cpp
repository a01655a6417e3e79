// The operation interface as the main client binds it: by name, from the loaded library.
#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

constexpr const char* kExportedNames[] = {
    "NWO_GetMessageName",
};

TEST(OperationExports, EveryOperationIsLoadableByName) {
  void* library = dlopen("libWirelane.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const char* name : kExportedNames) EXPECT_NE(dlsym(library, name), nullptr) << name;
  using NameFn = const char* (*)(int);
  auto name = reinterpret_cast<NameFn>(dlsym(library, "NWO_GetMessageName"));
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name(246), "SOCKNET_CLOSE");
  dlclose(library);
}

TEST(OperationExports, InternalClassesStayHidden) {
  void* library = dlopen("libWirelane.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  // The carriers' tables are internal to the library.
  EXPECT_EQ(dlsym(library, "_ZTVN8wirelane14CParam_LoginResE"), nullptr);
  dlclose(library);
}

}  // namespace
