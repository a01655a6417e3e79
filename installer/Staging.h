// The folders beside an installation that an upgrade uses: the new files are unpacked into a
// staging folder (".Quorvel.new") and marked complete, with the list of what they are, once
// every one is written and flushed; the earlier installation is set aside (".Quorvel.old")
// only then, and renamed once more (".Quorvel.del") before it is deleted. Each folder the
// installer makes carries its mark, and a run interrupted in between is put right by the next.
//
//   const std::u16string staging = ClaimOwnFolder(target, u"new", kStagingKind);  // unpack, then
//   MarkStagingComplete(staging);                 // nothing old is touched before this
//   RecoverInterruptedSwap(target);               // at a later run's start
#pragma once

#include <string>
#include <vector>

namespace installer {

// What a folder of the installer's own holds, as its mark says.
extern const char kStagingKind[];  // new files being unpacked, complete once marked so
extern const char kAsideKind[];    // an earlier installation, whole, moved aside
extern const char kBackupKind[];   // the files a merge displaced from a folder that stays

// The name beside `folder` in its own parent: "." + its last component + "." + tag, and from
// the second attempt on "." + the attempt's number after it.
std::u16string SiblingOf(const std::u16string& folder, const char16_t* tag, int attempt = 0);
constexpr int kSiblingAttempts = 100;

// Whether the last error says the name is taken.
bool LastErrorIsExists();

// A fresh name beside `folder` (the sibling name, then with ".1", ".2", ...), taken by
// claim(name); empty when none could be taken.
template <typename Claim>
std::u16string ClaimSibling(const std::u16string& folder, const char16_t* tag, Claim claim);

// A fresh folder beside `folder`, made and marked as the installer's own of `kind`; empty
// when none could be made.
std::u16string ClaimOwnFolder(const std::u16string& folder, const char16_t* tag, const char* kind);
// Marks a folder as the installer's own, of `kind`, flushed. False when it cannot be written.
bool WriteOwnMark(const std::u16string& folder, const char* kind);

// Flushes every folder of a tree (the files are flushed as they are written), then writes the
// mark that says the staging folder holds a complete copy, listing each of its files. False
// when anything fails.
bool MarkStagingComplete(const std::u16string& staging);
// Whether the staging folder is marked complete and every file its mark lists is there, in
// it or (moved there by a merge) in `mergedInto` when given.
bool IsStagingComplete(const std::u16string& staging, const std::u16string& mergedInto = {});
// Removes the installer's marks from a folder that now stands at the client's path.
void RemoveStagingMark(const std::u16string& folder);
// Flushes a folder's own entries (names made, renamed or removed in it).
bool SyncFolder(const std::u16string& folder);

// Removes a folder of the installer's own (staging or set aside) with everything in it.
void RemoveStaging(const std::u16string& staging);

// Moves the earlier installation `folder` aside, marked as a whole copy; the name it now has,
// or empty (the folder as it was) when it cannot be moved.
std::u16string SetAside(const std::u16string& folder);
// Deletes a set-aside earlier installation: it is first renamed beside `folder` to a name that
// is never put back, so that a run cut off half-way never takes what is left for a whole copy.
// False, with the set-aside copy left whole, when it cannot be renamed.
bool DeleteSetAside(const std::u16string& aside, const std::u16string& folder);

// Moves the files of `from` over the folder `to` that stays: each file it replaces is kept in
// `backup` until the merge is done, so a failure half-way puts `to` back as it was. The mark
// stays in `from`.
class FolderMerge {
 public:
  FolderMerge(std::string from, std::string to, std::string backup);
  // False when a move or the flush of the moves failed.
  bool Run();
  // After a failed Run: whether `to` is as it was, every file moved back and the backup gone.
  // Otherwise whatever could not be put back is kept in `from` and `backup`.
  bool Undone() const { return undone_; }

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
  bool undone_ = false;
};

// Puts right what an interrupted replacement left beside `folder`: a complete copy is put at
// the folder's path when nothing is there (the new files once marked complete, else the
// set-aside earlier installation), and the new files go into a folder that stands there
// (finishing a merge, or over what an old uninstaller left); what is left over goes. Only
// folders with the installer's mark are touched. True when no copy of the installer's is left
// beside the folder for a later run to put right.
bool RecoverInterruptedSwap(const std::u16string& folder);

// Where the installer staged new files for, recorded before the old version's uninstaller may
// remove the earlier installation and its registry entries; the next run looks there first.
void RecordSwap(const std::u16string& folder);
std::u16string RecordedSwap();
void ClearSwapRecord();

template <typename Claim>
std::u16string ClaimSibling(const std::u16string& folder, const char16_t* tag, Claim claim) {
  for (int attempt = 0; attempt < kSiblingAttempts; ++attempt) {
    const std::u16string candidate = SiblingOf(folder, tag, attempt);
    if (claim(candidate)) return candidate;
    if (!LastErrorIsExists()) break;
  }
  return {};
}

}  // namespace installer
