/*
 * Exercises the clock, the current user and the mail preview store, partly through direct calls
 * and partly through symbols found with dlsym. The recordhub functions change the same state that
 * the exported functions report, so each test puts back the fixed time or the stores it touched.
 */
#include "recordhub/recordhub.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>

namespace {

TEST(Recordhub, ReportsTheSystemTimeUnlessFixed) {
  recordhub::ClearFixedTime();
  const int64_t before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const int64_t stamp = EDMA_GetCurrentStamp();
  EXPECT_GE(stamp, before);
  // The two clock reads may fall on either side of a second boundary, so a difference of one is
  // accepted.
  EXPECT_LE(EDMA_GetCurrentTime() - stamp / 1000, 1);

  recordhub::SetFixedTime(1603334398123);
  EXPECT_EQ(1603334398123, EDMA_GetCurrentStamp());
  // Milliseconds are divided by 1000 and the rest dropped: 1603334398123 becomes 1603334398.
  EXPECT_EQ(1603334398, EDMA_GetCurrentTime());
  recordhub::ClearFixedTime();
  EXPECT_GE(EDMA_GetCurrentStamp(), before);
}

TEST(Recordhub, CallersFindTheClockByName) {
  void* module = dlopen("libRecordhub.so", RTLD_NOW);
  ASSERT_NE(nullptr, module) << dlerror();
  recordhub::SetFixedTime(42000);
  auto stamp = reinterpret_cast<int64_t (*)()>(dlsym(module, "EDMA_GetCurrentStamp"));
  auto time = reinterpret_cast<int64_t (*)()>(dlsym(module, "EDMA_GetCurrentTime"));
  ASSERT_TRUE(stamp && time);
  EXPECT_EQ(42000, stamp());
  EXPECT_EQ(42, time());
  recordhub::ClearFixedTime();
  dlclose(module);
}

TEST(Recordhub, TheCurrentUserAndTheListStoresAreReachedByName) {
  void* hub = dlopen("libRecordhub.so", RTLD_NOW);
  ASSERT_NE(nullptr, hub);
  auto user = reinterpret_cast<EDMC_CContact* (*)()>(dlsym(hub, "EDMA_GetCurrentUser"));
  auto mails = reinterpret_cast<EDMC_CMailPreviewList* (*)()>(dlsym(hub, "EDMA_GetMailPreviewList"));
  ASSERT_TRUE(user && mails);
  recordhub::SetCurrentUser(u"u1", u"c1", false);
  // The contact is fetched anew for each check, so a later SetCurrentUser must show through the
  // same export.
  EXPECT_EQ(0, user()->IsOnline());
  EXPECT_EQ(u"u1", std::u16string(user()->GetOrg()->GetID()));
  EXPECT_EQ(u"c1", std::u16string(user()->GetOrg()->GetCID()));
  recordhub::SetCurrentUser(u"u1", u"c1", true);
  EXPECT_EQ(1, user()->IsOnline());
  recordhub::ResetStores();
  EDMC_CMailPreview mail;
  mail.SetID(4);
  mail.SetSubject(u"s");
  mails()->BeginTransaction();
  mails()->AddMailPreview(mail);
  mails()->EndTransaction();
  // The preview is looked for only after EndTransaction; nothing is asserted about its visibility
  // while the transaction is open.
  ASSERT_EQ(1u, recordhub::MailPreviews().size());
  EXPECT_EQ(u"s", recordhub::MailPreviews()[0].subject_);
  recordhub::ResetStores();
  EXPECT_TRUE(recordhub::MailPreviews().empty());
  dlclose(hub);
}

}  // namespace
