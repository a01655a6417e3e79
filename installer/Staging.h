// The folders beside an installation that an upgrade uses: the new files are unpacked into a
// staging folder (".Quorvel.new") and marked complete once every one is written and flushed;
// the earlier installation is set aside (".Quorvel.old") only then, and a run interrupted in
// between is put right by the next one.
//
//   const std::u16string staging = ClaimSibling(target, u"new", create);  // unpack, then
//   MarkStagingComplete(staging);                 // nothing old is touched before this
//   RecoverInterruptedSwap(target);               // at a later run's start
#pragma once

#include <string>
#include <vector>

namespace installer {

// The name beside `folder` in its own parent: "." + its last component + "." + tag.
std::u16string SiblingOf(const std::u16string& folder, const char16_t* tag);

// Whether the last error says the name is taken.
bool LastErrorIsExists();

// A fresh name beside `folder` (the sibling name, then with ".1", ".2", ...), taken by
// claim(name); empty when none could be taken.
template <typename Claim>
std::u16string ClaimSibling(const std::u16string& folder, const char16_t* tag, Claim claim);

// Flushes every folder of a tree (the files are flushed as they are written), then writes the
// mark that says the staging folder holds a complete copy. False when anything fails.
bool MarkStagingComplete(const std::u16string& staging);
bool IsStagingComplete(const std::u16string& staging);
// Removes the mark from a folder that was renamed in whole.
void RemoveStagingMark(const std::u16string& folder);
// Flushes a folder's own entries (names made, renamed or removed in it).
bool SyncFolder(const std::u16string& folder);

// Removes a folder of the installer's own (staging or set aside) with everything in it.
void RemoveStaging(const std::u16string& staging);

// Moves the files of `from` over the folder `to` that stays: each file it replaces is kept in
// `backup` until the merge is done, so a failure half-way puts `to` back as it was. The mark
// stays in `from`.
class FolderMerge {
 public:
  FolderMerge(std::string from, std::string to, std::string backup);
  // False when a move failed; `to` is then as it was (as far as the moves back succeed).
  bool Run();

 private:
  struct Step {
    std::string relative;
    bool displaced = false;  // what was at the destination went to the backup
    bool moved = false;      // the new entry is at the destination
  };
  bool MergeLevel(const std::string& relative);
  void Undo();
  std::string from_, to_, backup_;
  std::vector<Step> steps_;
  std::vector<std::string> touched_;  // folders whose entries changed
};

// Puts right what an interrupted replacement left beside `folder`: the complete copy (the new
// files once marked complete, else the set-aside earlier installation) is put at the folder's
// path when nothing is there, a merge into a folder that stays is finished, and what is left
// over goes.
void RecoverInterruptedSwap(const std::u16string& folder);

template <typename Claim>
std::u16string ClaimSibling(const std::u16string& folder, const char16_t* tag, Claim claim) {
  const std::u16string base = SiblingOf(folder, tag);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::u16string candidate = base;
    if (attempt > 0) {
      for (char c : "." + std::to_string(attempt)) candidate += static_cast<char16_t>(c);
    }
    if (claim(candidate)) return candidate;
    if (!LastErrorIsExists()) break;
  }
  return {};
}

}  // namespace installer
