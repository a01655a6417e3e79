/*
 * Checks the path from a folder on disk to the XML that describes it. A scan fills a tree of
 * records from real files with fixed sizes and times, and the builder turns that tree into one or
 * more profile chunks. Trees come from the library's own allocator and have to be given back to
 * it. The closing flag is global state that both steps obey, so tests that raise it lower it again
 * before going on.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/util/NetworkUtil.h"
#include "records/NWOS.h"
#include "testkit/TempFolder.h"
#include "win32/textconv.h"

namespace {

using wirelane::apiClosed;
namespace fs = std::filesystem;

// Creates missing parent folders too. Only the file's time is set, so the parents keep the current
// time unless SetTime changes them.
void WriteFile(const fs::path& path, size_t size, time_t mtime) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
  utimbuf times{mtime, mtime};
  ASSERT_EQ(utime(path.c_str(), &times), 0);
}

// For a directory, call this after its contents are in place, since adding an entry renews its
// time.
void SetTime(const fs::path& path, time_t mtime) {
  utimbuf times{mtime, mtime};
  ASSERT_EQ(utime(path.c_str(), &times), 0);
}

std::u16string Wide(const fs::path& path) { return qv::Utf8ToUtf16(path.string()); }

std::string Name(const NWOS_FShareFolderEx& record) { return qv::Utf16ToUtf8(qv::WideView(record.stNode.pszName)); }

// Looks at one level only and gives null when the name is absent. The result points into the
// caller's array and lives no longer than the tree.
const NWOS_FShareFolderEx* Find(const NWOS_FShareFolderEx* records, uint32_t count, const std::string& name) {
  for (uint32_t i = 0; i < count; ++i)
    if (Name(records[i]) == name) return &records[i];
  return nullptr;
}

// Owns one record and frees it at the end of scope, also when an ASSERT leaves the test early.
struct ScannedTree {
  NWOS_FShareFolderInfoEx* info = NWOS_FShareFolderInfoEx_New(1);
  ~ScannedTree() { NWOS_FShareFolderInfoEx_Free(info); }
};

// A tree whose text is cut inside directories, so that chunks repeat enclosing elements.
void WriteSplitTree(const fs::path& root) {
  // Each round adds two files in two nested folders, so the tree holds 300 files, all below
  // "outer".
  for (int i = 0; i < 150; ++i) {
    const std::string name = "folder-with-a-rather-long-name-" + std::to_string(i);
    WriteFile(root / "outer" / name / "file-with-a-long-name.txt", 1, 50);
    WriteFile(root / "outer" / name / "inner" / "deeper.txt", 2, 60);
  }
}

TEST(FolderShareScan, DirectoriesCarryTheSumOfTheirFilesAndTheNewestTime) {
  testkit::TempFolder temp;
  const fs::path root = temp.path() / "share";
  WriteFile(root / "top.txt", 10, 1000);
  WriteFile(root / "docs" / "a.bin", 100, 2000);
  WriteFile(root / "docs" / "deep" / "b.bin", 1000, 5000);
  fs::create_directories(root / "empty");
  SetTime(root / "empty", 4242);

  ScannedTree tree;
  wirelane::NWO_FShare_ScanFolder(Wide(root).c_str(), tree.info);
  ASSERT_EQ(tree.info->nFoldersNum, 3u);

  const auto* top = Find(tree.info->pFolders, 3, "top.txt");
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->stNode.nIsDir, 0);
  EXPECT_EQ(top->stNode.llSize, 10);
  EXPECT_EQ(top->stNode.llTime, 1000);
  EXPECT_EQ(top->nExtValue, 0);

  const auto* docs = Find(tree.info->pFolders, 3, "docs");
  ASSERT_NE(docs, nullptr);
  EXPECT_EQ(docs->stNode.nIsDir, 1);
  // 100 bytes of a.bin plus 1000 of deep/b.bin: the sum covers nested levels.
  EXPECT_EQ(docs->stNode.llSize, 1100);
  // The newest file below decides, here b.bin. The directory's own time on disk is the moment the
  // test made it, far later than 5000, so it was not used.
  EXPECT_EQ(docs->stNode.llTime, 5000);
  ASSERT_EQ(docs->nFoldersNum, 2u);
  const auto* deep = Find(docs->pFolders, 2, "deep");
  ASSERT_NE(deep, nullptr);
  EXPECT_EQ(deep->nExtValue, 0);
  ASSERT_EQ(deep->nFoldersNum, 1u);
  EXPECT_EQ(deep->pFolders[0].nExtValue, 0);

  const auto* empty = Find(tree.info->pFolders, 3, "empty");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->stNode.nIsDir, 1);
  EXPECT_EQ(empty->stNode.llSize, 0);
  // With no file below to take a time from, the directory's own time stands.
  EXPECT_EQ(empty->stNode.llTime, 4242);
  EXPECT_EQ(empty->nFoldersNum, 0u);
}

TEST(FolderShareScan, SymbolicLinksAreNeitherFollowedNorListed) {
  testkit::TempFolder temp;
  const fs::path root = temp.path() / "share";
  WriteFile(root / "real.txt", 5, 100);
  WriteFile(temp.path() / "outside" / "secret.bin", 999, 100);
  fs::create_directory_symlink(temp.path() / "outside", root / "escape");
  // A link back to the root would make a scan that follows links descend into itself.
  fs::create_directory_symlink(root, root / "loop");
  fs::create_symlink(temp.path() / "outside" / "secret.bin", root / "file-link");

  ScannedTree tree;
  wirelane::NWO_FShare_ScanFolder(Wide(root).c_str(), tree.info);
  ASSERT_EQ(tree.info->nFoldersNum, 1u);
  EXPECT_EQ(Name(tree.info->pFolders[0]), "real.txt");
}

// Nests 80 folders with a file at the bottom, so an unbounded scan would count 81 levels.
TEST(FolderShareScan, DepthIsBounded) {
  testkit::TempFolder temp;
  fs::path deepest = temp.path() / "share";
  for (int i = 0; i < 80; ++i) deepest /= "d";
  WriteFile(deepest / "far.txt", 7, 100);

  ScannedTree tree;
  wirelane::NWO_FShare_ScanFolder(Wide(temp.path() / "share").c_str(), tree.info);
  ASSERT_EQ(tree.info->nFoldersNum, 1u);
  int depth = 1;
  const NWOS_FShareFolderEx* at = &tree.info->pFolders[0];
  // Every level holds a single entry, so following the first child walks the whole chain.
  while (at->nFoldersNum > 0) {
    at = &at->pFolders[0];
    ++depth;
  }
  EXPECT_LT(depth, 80);
  EXPECT_EQ(tree.info->pFolders[0].stNode.llSize, 0);  // the far file was never reached
}

TEST(FolderShareScan, NothingHappensForMissingOrEmptyInputsOrWhenClosing) {
  testkit::TempFolder temp;
  WriteFile(temp.path() / "x.txt", 1, 1);
  ScannedTree tree;
  wirelane::NWO_FShare_ScanFolder(nullptr, tree.info);
  wirelane::NWO_FShare_ScanFolder(u"", tree.info);
  wirelane::NWO_FShare_ScanFolder(Wide(temp.path() / "missing").c_str(), tree.info);
  wirelane::NWO_FShare_ScanFolder(Wide(temp.path()).c_str(), nullptr);
  // The folder is valid now, so the flag alone has to stop the scan. It must be lowered again, or
  // later scans in this process would do nothing.
  apiClosed = 1;
  wirelane::NWO_FShare_ScanFolder(Wide(temp.path()).c_str(), tree.info);
  apiClosed = 0;
  EXPECT_EQ(tree.info->nFoldersNum, 0u);
  EXPECT_EQ(tree.info->pFolders, nullptr);
  // The same folder does hold one entry, so the empty tree above is not due to an empty folder.
  EXPECT_EQ(wirelane::NWO_FShare_CountEntries(Wide(temp.path()).c_str()), 1u);
}

TEST(FolderShareProfile, SmallTreeIsOneChunkWithEscapedNames) {
  testkit::TempFolder temp;
  const fs::path root = temp.path() / "share";
  WriteFile(root / "R&D <'x'>" / "plan.txt", 3, 20);

  ScannedTree tree;
  wirelane::NWO_FShare_ScanFolder(Wide(root).c_str(), tree.info);
  std::vector<std::string> chunks;
  wirelane::NWO_FShare_BuildProfileXml(tree.info, chunks);
  ASSERT_EQ(chunks.size(), 1u);
  // The name's five special characters appear escaped inside the single-quoted attribute, and the
  // folder carries its only file's time and size.
  EXPECT_EQ(chunks[0],
            "<profile><d n='R&amp;D &lt;&apos;x&apos;&gt;' t='20' s='3'><f t='20' s='3'>plan.txt</f></d></profile>");
}

TEST(FolderShareProfile, LargeTreeIsSplitAndChunksInsideADirectoryRepeatItsOpeningTags) {
  testkit::TempFolder temp;
  const fs::path root = temp.path() / "share";
  // Many sibling folders under one directory: the text of the siblings passes the chunk
  // size while the directory's later children are still being written.
  WriteSplitTree(root);

  ScannedTree tree;
  wirelane::NWO_FShare_ScanFolder(Wide(root).c_str(), tree.info);
  std::vector<std::string> chunks;
  wirelane::NWO_FShare_BuildProfileXml(tree.info, chunks);
  ASSERT_GT(chunks.size(), 1u);
  size_t files = 0;
  for (const std::string& chunk : chunks) {
    EXPECT_EQ(chunk.rfind("<profile>", 0), 0u);
    EXPECT_TRUE(chunk.ends_with("</profile>"));
    // Balanced directory elements in every chunk.
    size_t opened = 0, closed = 0;
    // The space in "<d " keeps the search to opening tags. Repeated openings count as well, so
    // each chunk must close what it reopens.
    for (size_t at = chunk.find("<d "); at != std::string::npos; at = chunk.find("<d ", at + 1)) ++opened;
    for (size_t at = chunk.find("</d>"); at != std::string::npos; at = chunk.find("</d>", at + 1)) ++closed;
    EXPECT_EQ(opened, closed);
    for (size_t at = chunk.find("<f "); at != std::string::npos; at = chunk.find("<f ", at + 1)) ++files;
  }
  // 150 folders with two files each. Directories may appear in several chunks, but a repeated or
  // lost file would change this sum.
  EXPECT_EQ(files, 300u);  // every file in exactly one chunk
  // A chunk cut while inside "outer" repeats its opening element.
  bool repeated = false;
  for (size_t i = 0; i + 1 < chunks.size(); ++i)
    if (chunks[i].rfind("<profile><d n='outer'", 0) == 0) repeated = true;
  EXPECT_TRUE(repeated);
}

// A copy of a scanned tree stands on its own: its profile is the source's, also once the
// source is gone (no entry refers back into the tree it was copied from).
TEST(FolderShareProfile, ACopiedTreeGivesTheSameProfileAfterItsSourceIsFreed) {
  testkit::TempFolder temp;
  const fs::path root = temp.path() / "share";
  WriteSplitTree(root);
  // Held as a plain pointer because the source has to be freed halfway through the test.
  NWOS_FShareFolderInfoEx* source = NWOS_FShareFolderInfoEx_New(1);
  wirelane::NWO_FShare_ScanFolder(Wide(root).c_str(), source);
  std::vector<std::string> expected;
  wirelane::NWO_FShare_BuildProfileXml(source, expected);
  ASSERT_GT(expected.size(), 1u);
  // Makes sure that the comparison below covers a chunk that begins with repeated opening tags.
  ASSERT_EQ(expected[1].rfind("<profile><d n='outer'", 0), 0u) << "the second chunk starts inside outer";

  NWOS_FShareFolderInfoEx* copy = NWOS_FShareFolderInfoEx_Dup(source);
  ASSERT_NE(copy, nullptr);
  // Freed before the copy is used, so a pointer left into the source would refer to released
  // memory while the profile is built.
  NWOS_FShareFolderInfoEx_Free(source);
  std::vector<std::string> chunks;
  wirelane::NWO_FShare_BuildProfileXml(copy, chunks);
  EXPECT_EQ(chunks, expected);
  NWOS_FShareFolderInfoEx_Free(copy);
}

TEST(FolderShareProfile, ClosingStopsTheBuilderKeepingWhatItHas) {
  NWOS_FShareFolderInfoEx* info = NWOS_FShareFolderInfoEx_New(1);
  std::vector<std::string> chunks;
  // A tree without entries gives no chunk at all, not an empty profile element.
  wirelane::NWO_FShare_BuildProfileXml(info, chunks);  // no entries
  EXPECT_TRUE(chunks.empty());
  info->pFolders = NWOS_FShareFolderEx_New(1);
  info->nFoldersNum = 1;
  // Only the name is set; the zero time and size expected below are those of a fresh record.
  info->pFolders[0].stNode.pszName = NWO_str_dup_w(u"a");
  apiClosed = 1;
  wirelane::NWO_FShare_BuildProfileXml(info, chunks);
  apiClosed = 0;
  EXPECT_TRUE(chunks.empty());
  // The same call on the same tree now succeeds, so the flag was what held it back.
  wirelane::NWO_FShare_BuildProfileXml(info, chunks);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], "<profile><f t='0' s='0'>a</f></profile>");
  NWOS_FShareFolderInfoEx_Free(info);
}

}  // namespace
