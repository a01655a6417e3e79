// The module's face: the exported names, and the dispatcher's answers before any
// connection or service exists.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>

#include "core/dispatch/MessageKinds.h"
#include "mediabridge/mediabridge.h"

namespace {

// Builds the path from the running test binary's own folder, through its /proc link, so the
// working directory doesn't matter but the library must stand beside the test program.
std::string LibraryPath() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "libMediabridge.so").string();
}

TEST(MediabridgeExports, CallersFindEveryName) {
  void* library = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  // Stops here on failure: glibc treats a null handle as the default search scope, so the look-ups
  // below would search the whole process instead of this library.
  ASSERT_NE(library, nullptr) << dlerror();
  for (const char* name : {"MODA_Init", "MODA_Release", "MODA_IsCanFree", "CFCA_SetProxyInfo", "CFCA_CreateConnect",
                           "CFCA_CreateMediabridge", "CFCA_ProcMediaOperate", "CFCA_CloseAllService",
                           "CFCA_ContactOffline"})
    EXPECT_NE(dlsym(library, name), nullptr) << name;
  // The mangled name of mediabridge::Module(), which dlsym would find if the library exported its
  // C++ symbols.
  EXPECT_EQ(dlsym(library, "_ZN11mediabridge6ModuleEv"), nullptr) << "inner code stays hidden";
  dlclose(library);
}

TEST(MediaDispatch, AnswersByKindAndRecord) {
  MODA_Init();
  // One zeroed record serves every kind. Only the two transport kinds get it on the side they
  // read, so a case that gets further with another kind needs that kind's own record.
  NWOS_Media_TransportInfo transport{};
  struct Case {
    int32_t kind;
    bool input;
    bool result;
    int32_t expected;
  } cases[] = {
      // Results carry the session in the request record, received signals in the result.
      {MEDIA_STARTSESSION, false, true, 1},      {MEDIA_SENDTMINFO, false, true, 1},
      {MEDIA_ACTIVECHANNEL, false, false, 1},    {MEDIA_ACCEPTSESSION, false, true, 1},
      {MEDIA_TERMINATESESSION, false, true, 1},  {MEDIA_OPENRELAY, false, true, 1},
      {MEDIA_CF_MEMBER_INFO, false, true, 1},    {MEDIA_RECVSTARTSESSION, true, false, 1},
      {MEDIA_RECVTMNEGO, true, false, 1},        {MEDIA_RECVACTIVECHANNEL, true, false, 1},
      {MEDIA_RECVACCEPTSESSION, true, false, 1}, {MEDIA_RECVTERMINATESESSION, true, false, 1},
      {MEDIA_CF_RECVMEMBER_INFO, true, false, 1},
      // No connection or service of the session.
      {MEDIA_SENDTMINFO, true, false, 100},      {MEDIA_RECVTMNEGO, false, true, 100},
      // Kinds that are not Mediabridge's.
      {MEDIA_TRANSCOMPLETED, true, true, 100},   {MEDIA_RCHCONTROL, true, true, 100},
      {MEDIA_RECVTRANSCOMPLETED, true, true, 100}, {MEDIA_RECVRCHCONTROL, true, true, 100},
      {1, true, true, 100},
  };
  for (const Case& c : cases) {
    NWOS_CallbackInfo info{};
    info.nMsgType = c.kind;
    // For example, MEDIA_SENDTMINFO with only pResult set gives 1, its request being absent; with
    // pInput set it passes that check and gives 100, as no session matches.
    info.pInput = c.input ? &transport : nullptr;
    info.pResult = c.result ? &transport : nullptr;
    EXPECT_EQ(CFCA_ProcMediaOperate(&info), c.expected) << "kind " << c.kind;
  }
  EXPECT_EQ(CFCA_ProcMediaOperate(nullptr), 1);
}

TEST(MediaModule, SmallExports) {
  EXPECT_EQ(CFCA_ContactOffline(nullptr), 1);
  EXPECT_EQ(CFCA_ContactOffline(u""), 1);
  EXPECT_EQ(CFCA_ContactOffline(u"bob@corp"), 0);
  EXPECT_EQ(CFCA_SetProxyInfo(nullptr, nullptr), 0);
  EXPECT_EQ(CFCA_CloseAllService(), 0);
  // Closing services must still answer 0 after the release. The closing MODA_Init restores the
  // module for later tests in this process.
  MODA_Release();
  EXPECT_EQ(MODA_IsCanFree(), 0);
  EXPECT_EQ(CFCA_CloseAllService(), 0);
  MODA_Init();
}

}  // namespace
