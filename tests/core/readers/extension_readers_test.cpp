/*
 * Calls the extension readers directly on small parsed XML texts, with no stanza dispatch and no
 * callback in between. The cases are incomplete or malformed input, where a reader gives either no
 * record or a partly filled one, and some also check the logged reason. A returned record belongs
 * to the test, which has to free it.
 */
#include <string>

#include "ReaderFixture.h"
#include "core/readers/ExtensionReaders.h"
#include "journo/journo.h"

namespace wirelane {
namespace {

// Frees the record when the scope ends, which also covers an ASSERT that leaves the test early. A
// copy of this object would free the same record twice.
template <class T> struct Freed {
  explicit Freed(T* r) : record(r) {}
  ~Freed() { records::RecordOps<T>::Free(record); }
  T* record;
};

TEST(ExtensionReaders, LocationWithoutInfoFillsOnlyTheType) {
  // The longitude stands outside an info element, so it is not read, while the type is read
  // directly under location.
  ParsedStanza location("<location><type>3</type><longitude>1</longitude></location>");
  Freed<NWOS_UserLocation> record(records::RecordOps<NWOS_UserLocation>::New(1));
  ENR_ParseLocation(location.node(), record.record);
  EXPECT_EQ(record.record->type, 3);
  EXPECT_EQ(record.record->longitude, nullptr);
  EXPECT_EQ(record.record->pic, nullptr);
}

TEST(ExtensionReaders, MissingRequiredPartsGiveNoRecord) {
  ParsedStanza noModule("<x><title>t</title></x>");
  EXPECT_EQ(ParseBusinessInfo(noModule.node()), nullptr);
  ParsedStanza zeroModule("<x><module id='0'>m</module></x>");
  EXPECT_EQ(ParseBusinessInfo(zeroModule.node()), nullptr);
  EXPECT_TRUE(journo::Contains("Invalid module id"));
  EXPECT_EQ(ParseBusinessInfo(nullptr), nullptr);
  EXPECT_TRUE(journo::Contains("The app info node is null"));

  ParsedStanza noFile("<x><other sid='s'/></x>");
  EXPECT_EQ(ENR_ParseUploadFile(noFile.node()), nullptr);

  ParsedStanza empty("<x/>");
  EXPECT_EQ(ENR_ParseAtBuddy(empty.node()), nullptr);
  EXPECT_EQ(ENR_ParseAtAll(empty.node()), nullptr);
  EXPECT_TRUE(journo::Contains("not any at child node"));

  EXPECT_EQ(parse_Friendcard(nullptr), nullptr);
  EXPECT_TRUE(journo::Contains("The friend card info node is null"));
  EXPECT_EQ(ENR_ParseMsgImageThumb(nullptr), nullptr);
}

TEST(ExtensionReaders, SummaryWithoutQueryParameterIsStillGiven) {
  // The ampersands are escaped twice: the parser undoes one level, and only module_name has the
  // second one undone.
  ParsedStanza summary("<x><module id='12'>Mod &amp;amp; X</module><room_id>a&amp;amp;b</room_id></x>");
  Freed<NWOS_BusinessDataInfo> info(ParseBusinessInfo(summary.node()));
  ASSERT_NE(info.record, nullptr);
  EXPECT_EQ(info.record->module_id, 12);
  EXPECT_EQ(U8(info.record->module_name), "Mod & X");  // mode 1
  EXPECT_EQ(U8(info.record->room_id), "a&amp;b");      // mode 0 keeps the reference
  EXPECT_EQ(info.record->url_query_parameter, nullptr);
  EXPECT_TRUE(journo::Contains("Not found url_query_parameter node", "es2client"));
}

TEST(ExtensionReaders, ThumbnailWithBadBase64KeepsAnEmptyBuffer) {
  ParsedStanza thumb("<x><imgid>i</imgid><include_photo>0</include_photo><binval>!!!</binval></x>");
  Freed<NWOS_MsgImageThumb> record(ENR_ParseMsgImageThumb(thumb.node()));
  ASSERT_NE(record.record, nullptr);
  EXPECT_EQ(record.record->bIncludePhoto, 0);
  // The buffer struct exists even though nothing was decoded, so the length, not this pointer,
  // tells whether there is an image.
  ASSERT_NE(record.record->pImageBuffer, nullptr);
  EXPECT_EQ(record.record->pImageBuffer->pBuffer, nullptr);
  EXPECT_EQ(record.record->pImageBuffer->length, 0u);
}

}  // namespace
}  // namespace wirelane
