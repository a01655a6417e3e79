// No exception leaves an exported operation: the test makes an allocation of the library
// throw while an operation runs on this thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "api/NWOA.h"
#include "core/net/EIMNetworkProc.h"
#include "core/net/NetworkProcMgr.h"
#include "core/util/TextFit.h"

namespace {

// The next allocation of exactly this many bytes on this thread throws (0: none).
thread_local std::size_t t_failingSize = 0;

}  // namespace

#ifdef QV_WRAP_OPERATOR_NEW
// clang's ThreadSanitizer runtime defines the allocation functions itself, so a program cannot
// replace them: the link sends this program's own calls of the plain form here instead
// (--wrap), the library's objects among them.
extern "C" void* __real__Znwm(std::size_t size);
extern "C" void* __wrap__Znwm(std::size_t size) {
  if (t_failingSize != 0 && size == t_failingSize) {
    t_failingSize = 0;
    throw std::bad_alloc();
  }
  return __real__Znwm(size);
}
#else
// Every plain form of allocation goes through malloc and free here, so that the forms
// stay paired whichever of them a library uses.
void* operator new(std::size_t size) {
  if (t_failingSize != 0 && size == t_failingSize) {
    t_failingSize = 0;
    throw std::bad_alloc();
  }
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
#endif

namespace wirelane {
namespace {

void NoCallback(int32_t, int32_t, void*, void*, void*, void*) {}

TEST(OperationExceptions, AThrowingAllocationOfTheProcessObjectMakesOpenGiveMinusOne) {
  NWOS_StartLoginInfo info{};
  CopyWideFit(info.stAccount.szAccount, u"alice");
  CopyWideFit(info.stAccount.szPassword, u"secret");
  ASSERT_EQ(NWOA_OpenAPI(&info, NoCallback, nullptr), 0);
  CopyWideFit(info.stAccount.szAccount, u"bob");  // another account: a new object is made

  t_failingSize = sizeof(CEIMNetworkProc);
  EXPECT_EQ(NWOA_OpenAPI(&info, NoCallback, nullptr), -1);
  EXPECT_EQ(t_failingSize, 0u) << "the allocation was not reached";
  t_failingSize = 0;
  // The old object was retired before the failure; none is current.
  EXPECT_EQ(CNetworkProcMgr::Instance()->Current(), nullptr);

  EXPECT_EQ(NWOA_OpenAPI(&info, NoCallback, nullptr), 0);
  EXPECT_NE(CNetworkProcMgr::Instance()->Current(), nullptr);
  EXPECT_EQ(NWOA_CloseAPI(), 0);
}

}  // namespace
}  // namespace wirelane
