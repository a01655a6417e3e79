// The names other modules and the main client bind to, found by loading the library
// as they do.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/NWOS.h"

namespace {

// Builds the list from the type table itself, so a new row is covered without editing the test.
// The eight functions that belong to no type's nine operations are written out first.
std::vector<std::string> ExpectedNames() {
  std::vector<std::string> names = {"NWOS_String_WithString", "NWO_alloc", "NWO_alloc_ex", "NWO_realloc",
                                    "NWO_free", "NWO_str_dup_w", "NWO_str_dup_a", "NWO_utf8_to_oschar"};
// Turns each row of AllTypes.def into a loop that adds nine names, so these macros must be defined
// before the includes below.
#define QV_BEGIN(num, T)                                                                             \
  for (const char* op : {"_New", "_GetVT", "_Realloc", "_Zero", "_Cast", "_Dup", "_Copy", "_Free", "_FreeMember"}) \
    names.push_back(std::string(#T) + op);
#define QV_BEGIN_FRIENDS(num, T) QV_BEGIN(num, T)
#define QV_END(T)
#include "records/runtime/RecordRowsNoMembers.h"
#include "records/types/AllTypes.def"
#include "records/runtime/RecordRowsUndef.h"
  return names;
}

TEST(WirelaneExports, EveryRecordOperationAndAllocatorIsLoadableByName) {
  void* library = dlopen("libWirelane.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  // EXPECT keeps the loop going, so one run reports every missing name.
  for (const std::string& name : ExpectedNames()) EXPECT_NE(dlsym(library, name.c_str()), nullptr) << name;
  dlclose(library);
}

// Equal addresses show that loading by name reaches the library already linked into the test, not
// a second copy with its own functions.
TEST(WirelaneExports, TheLoadedNamesAreTheLinkedFunctions) {
  void* library = dlopen("libWirelane.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  EXPECT_EQ(dlsym(library, "NWOS_MainControlResult_Copy"), reinterpret_cast<void*>(&NWOS_MainControlResult_Copy));
  EXPECT_EQ(dlsym(library, "NWOS_FriendUsers_GetVT"), reinterpret_cast<void*>(&NWOS_FriendUsers_GetVT));
  dlclose(library);
}

}  // namespace
