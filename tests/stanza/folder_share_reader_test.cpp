// The folder-share readers fed with stanzas parsed by the real parser: questions, profile
// chunks packed by the side library and the profile's entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dispatch/MessageKinds.h"
#include "core/util/XmlEncode.h"
#include "records/NWOS.h"
#include "stanza/FolderShare.h"
#include "tests/core/dispatch/StanzaFixture.h"
#include "win32/module.h"
#include "win32/textconv.h"

namespace wirelane {
namespace folder_share_reader_test {
namespace {

// Feeds share_folder_profile stanzas to the folder-share readers, both directly and through the
// media-data entry point. Packed compresses a profile and turns it into Base64, and Chunk puts
// that text into an iq. ENR_ParseFillShareFolderProfile fills a record that the test makes and
// frees itself, while ENR_ProEicmsMediaData reports through the callbacks of TestProc, where the
// tests copy what they need before the callback returns.
std::string Utf8(const WCHAR* text) { return text ? qv::Utf16ToUtf8(text) : std::string("<null>"); }

// Packs a profile with the side library's compression, as the sharing side does.
std::string Packed(const std::string& profile) {
  // GetProcAddress gives an untyped pointer, so this signature is the only description of the call
  // and must match the library's export.
  typedef int (*Compress)(const unsigned char*, int, unsigned char*, int*);
  HMODULE module = LoadLibraryW(u"Cratepack.dll");
  EXPECT_NE(module, nullptr);
  // EXPECT only records the failure, and ASSERT cannot be used in a function that returns a value,
  // so the early return keeps a null module from being used.
  if (!module) return {};
  auto compress = reinterpret_cast<Compress>(GetProcAddress(module, "ZIPA_CompressBuffer"));
  // Very short input can grow when packed, hence the 64 bytes on top of the profile's own size.
  std::vector<unsigned char> out(profile.size() + 64);
  // Goes in as the room in the buffer and comes back as the packed length, which Base64Text then
  // uses.
  int length = static_cast<int>(out.size());
  EXPECT_EQ(compress(reinterpret_cast<const unsigned char*>(profile.data()), static_cast<int>(profile.size()),
                     out.data(), &length),
            0);
  // Released only after the last call through compress; the packed bytes are in our own vector and
  // stay valid.
  FreeLibrary(module);
  return Base64Text(out.data(), static_cast<uint32_t>(length));
}

// The encode element says which chunk this is: its text 2 is the index and num='3' the total. The
// type is left to the caller, as the readers take both a set and a result.
std::string Chunk(const std::string& type, const std::string& folderText) {
  return "<iq type='" + type +
         "' from='bob@corp/PC2' to='alice@corp/PC' id='q1'><query xmlns='eicms:media'>"
         "<data type='share_folder_profile' ver='4'><target node='n' share_dir='d'>f</target>"
         "<encode num='3'>2</encode><folder>" +
         folderText + "</folder></data></query></iq>";
}

TEST(FolderShareReader, ProfileEntriesNestAndSkipOtherElements) {
  const std::string profile =
      "<profile><d n='sub' t='100' s='7'><f t='1' s='2'>a.txt</f><x/><d n='deep'/></d>"
      "<f t='5' s='6'>b &amp; c.txt</f><y/></profile>";
  ParsedStanza chunk(Chunk("set", Packed(profile)));
  NWOS_FShareFolderInfo* info = NWOS_FShareFolderInfo_New(1);
  int32_t index = -1;
  int32_t count = -1;
  EXPECT_EQ(ENR_ParseFillShareFolderProfile(&index, chunk.node(), info, &count), 1);
  EXPECT_EQ(index, 2);
  EXPECT_EQ(count, 3);
  // The sender's resource is cut off: bob@corp/PC2 becomes bob@corp.
  EXPECT_EQ(Utf8(info->stQuery.szJid), "bob@corp");
  EXPECT_EQ(Utf8(info->stQuery.szVer), "4");
  // Only d and f elements become entries, so the y at the top level does not count; sub and the
  // file after it remain.
  ASSERT_EQ(info->nFoldersNum, 2u);
  const NWOS_FShareFolder& sub = info->pFolders[0];
  EXPECT_EQ(sub.stNode.nIsDir, 1);
  EXPECT_EQ(Utf8(sub.stNode.pszName), "sub");
  EXPECT_EQ(sub.stNode.llTime, 100);
  EXPECT_EQ(sub.stNode.llSize, 7);
  ASSERT_EQ(sub.nFoldersNum, 2u);  // three children, one of them not an entry
  EXPECT_EQ(Utf8(sub.pFolders[0].stNode.pszName), "a.txt");
  EXPECT_EQ(Utf8(sub.pFolders[1].stNode.pszName), "deep");
  // The unpacked profile is parsed as XML in its own right, so its references are resolved too.
  EXPECT_EQ(Utf8(info->pFolders[1].stNode.pszName), "b & c.txt");
  EXPECT_EQ(info->pFolders[1].stNode.nIsDir, 0);
  NWOS_FShareFolderInfo_Free(info);
}

TEST(FolderShareReader, ProfilesThatUnpackFarLargerAreRead) {
  // Far more than five times its packed size: the output buffer has to grow several times.
  std::string profile = "<profile>";
  // Each entry is 32 characters, so the profile comes to 64,019 bytes with its root element, and
  // the repetition makes it pack very small.
  for (int i = 0; i < 2000; ++i) profile += "<f t='0' s='0'>same-name.txt</f>";
  profile += "</profile>";
  ParsedStanza chunk(Chunk("result", Packed(profile)));
  NWOS_FShareFolderInfo* info = NWOS_FShareFolderInfo_New(1);
  // The index and the count are optional: null is passed for both and the chunk is still read.
  EXPECT_EQ(ENR_ParseFillShareFolderProfile(nullptr, chunk.node(), info, nullptr), 1);
  EXPECT_EQ(info->nFoldersNum, 2000u);
  NWOS_FShareFolderInfo_Free(info);
}

TEST(FolderShareReader, UnreadableChunksKeepTheirHeaderOnly) {
  // The rows fail at different stages: the root's name, the XML, the Base64 text and the
  // unpacking. The outcome has to be the same for each, an empty folder list.
  const std::string cases[] = {
      Packed("<Profile><f>a</f></Profile>"),  // the root's name differs in case
      Packed("<profile><f>a</f>"),           // not well-formed
      "not base64 at all!",
      Base64Text(reinterpret_cast<const BYTE*>("plain"), 5),  // not packed
  };
  for (const std::string& folder : cases) {
    ParsedStanza chunk(Chunk("set", folder));
    NWOS_FShareFolderInfo* info = NWOS_FShareFolderInfo_New(1);
    ENR_ParseFillShareFolderProfile(nullptr, chunk.node(), info, nullptr);
    EXPECT_EQ(info->nFoldersNum, 0u) << folder;
    // The folder name comes from the target element and not from the packed text, so it is there
    // even when the profile is not.
    EXPECT_EQ(Utf8(info->stQuery.pszFolder), "f");
    NWOS_FShareFolderInfo_Free(info);
  }
}

// Four stanzas go in and two callbacks come out: the question without a 'to' and the data of
// another type are dropped silently. The type 'GET' in capitals still counts as a question.
TEST(FolderShareReader, PushedDataGoesToQuestionOrChunkByType) {
  TestProc proc;
  ParsedStanza question(
      "<iq type='GET' from='bob@corp/PC2' to='alice@corp/PC' id='q9'><query xmlns='eicms:media'>"
      "<data type='share_folder_profile' ver='1'><target node='n' share_dir='d'>f</target></data></query></iq>");
  ParsedStanza noTo(
      "<iq type='get' from='bob@corp/PC2' id='q8'><query xmlns='eicms:media'>"
      "<data type='share_folder_profile'><target>f</target></data></query></iq>");
  ParsedStanza otherData(
      "<iq type='get' from='bob@corp/PC2' to='alice@corp/PC' id='q7'><query xmlns='eicms:media'>"
      "<data type='other'><target>f</target></data></query></iq>");
  // Four valid Base64 characters, so decoding succeeds and it is the unpacking that fails.
  ParsedStanza chunk(Chunk("set", "AAAA"));
  std::string node;
  proc.onCallback = [&](const TestProc::Callback& callback) {
    if (callback.kind == FSHARE_RECVQUERYFOLDER)
      node = Utf8(static_cast<NWOS_FShare_Query*>(callback.result)->pszNode);
  };
  ENR_ProEicmsMediaData(question.node(), &proc);
  ENR_ProEicmsMediaData(noTo.node(), &proc);
  ENR_ProEicmsMediaData(otherData.node(), &proc);
  ENR_ProEicmsMediaData(chunk.node(), &proc);
  // Asserted before the entries are indexed; it also proves that the two dropped stanzas raised
  // nothing.
  ASSERT_EQ(proc.callbacks.size(), 2u);
  EXPECT_EQ(proc.callbacks[0].kind, FSHARE_RECVQUERYFOLDER);
  EXPECT_EQ(node, "n");
  // A chunk that cannot be unpacked still reaches the application.
  EXPECT_EQ(proc.callbacks[1].kind, FSHARE_RECVFOLDERINFO);
}

// A further chunk that carries an error, as the sharing side sends one it could not pack,
// reaches the application as that error with the answer's header, not as an empty folder.
TEST(FolderShareReader, ALaterChunkCarryingAnErrorIsRaisedAsThatError) {
  struct Case {
    std::string inner;  // what follows the target in the data element
    int32_t code;
    // Expected number of top-level entries; the first row, a readable chunk with code 0, has one,
    // and the error rows have none.
    uint32_t entries;
  };
  const std::vector<Case> cases = {
      {"<encode num='2'>1</encode><folder>" + Packed("<profile><f t='1' s='2'>a</f></profile>") + "</folder>", 0, 1},
      {"<error></error>", 0x7FFFFFFF, 0},
      {"<error><item-not-found/></error>", 319, 0},
      {"<error><not-allowed/></error>", 323, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inner);
    TestProc proc;
    ParsedStanza chunk("<iq type='set' from='bob@corp/PC2' to='alice@corp/PC' id='q3'><query xmlns='eicms:media'>"
                       "<data type='share_folder_profile' ver='1'><target node='n' share_dir='d'>f</target>" +
                       c.inner + "</data></query></iq>");
    std::string folder;
    // No row expects 99, so a callback that never ran cannot pass for an empty folder.
    uint32_t entries = 99;
    proc.onCallback = [&](const TestProc::Callback& callback) {
      // The cast comes before the kind is checked, which works because this stanza is expected to
      // raise a single callback of the folder-info kind; the checks after the call confirm it.
      const auto* info = static_cast<NWOS_FShareFolderInfo*>(callback.result);
      folder = Utf8(info->stQuery.pszFolder);
      entries = info->nFoldersNum;
    };
    ENR_ProEicmsMediaData(chunk.node(), &proc);
    ASSERT_EQ(proc.callbacks.size(), 1u);
    EXPECT_EQ(proc.callbacks[0].kind, FSHARE_RECVFOLDERINFO);
    // An error element without a condition gives 0x7FFFFFFF, while a named condition gives its own
    // code, such as 319 for item-not-found.
    EXPECT_EQ(proc.callbacks[0].code, c.code);
    EXPECT_EQ(folder, "f");
    EXPECT_EQ(entries, c.entries);
  }
}

}  // namespace
}  // namespace folder_share_reader_test
}  // namespace wirelane
