// The search index: name records by id, 37 buckets of records by the initials and
// characters they hold, and the search that matches a query against the records of one
// bucket.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "BlockList.h"
#include "PinyinMatcher.h"
#include "PolyphoneTable.h"
#include "Syllables.h"

namespace phonetic {

constexpr int kBucketCount = 37;  // a-z, 0-9, everything else
constexpr int kOtherBucket = 36;
constexpr int kNoBucket = -1;

// A name (or query) as the search sees it: U+0020 spaces removed.
struct NameRecord {
  NameRecord(uint32_t recordId, std::u16string_view text);
  uint32_t id;
  std::u16string characters;
};

class PinyinIndex {
 public:
  PinyinIndex();
  ~PinyinIndex();
  PinyinIndex(const PinyinIndex&) = delete;
  PinyinIndex& operator=(const PinyinIndex&) = delete;

  PolyphoneTable& Polyphones() { return polyphones_; }
  // The folded character and its readings; called for every character of every name.
  CharReadings ResolveChar(char16_t c) const {
    CharReadings resolved;
    resolved.folded = Fold(c);
    if (c >= 0xFF00) return resolved;
    const uint32_t primary = PrimaryReading(c);
    if (primary == 0) return resolved;
    if (const PolyphoneEntry* entry = polyphones_.Find(c)) {
      resolved.count = entry->count;
      resolved.readings = entry->readings;
    } else {
      resolved.count = 1;
      resolved.readings = SingleReading(primary - 1);
    }
    return resolved;
  }
  // Fullwidth and halfwidth forms: both letter ranges fold to ASCII a-z; anything else
  // stays as it is.
  static char16_t Fold(char16_t c) {
    if (c < 0xFF00) return c;
    const auto low = static_cast<char16_t>(c & 0xFF);
    if (low >= 0x41) return static_cast<char16_t>(low + 0x20);
    if (low >= 0x21) return static_cast<char16_t>(low + 0x40);
    return c;
  }
  // Bucket of a character without readings, or of a syllable's first letter.
  static int BucketOfCharacter(char16_t folded);
  static int BucketOfSyllable(uint32_t syllable);

  // Takes the record into the record list and its buckets; false (the record is dropped)
  // when its id is present already (or memory runs out).
  bool AddRecord(std::unique_ptr<NameRecord> record);
  bool HasRecord(uint32_t id) const;
  // Takes the record out of every list and frees it.
  void RemoveRecord(uint32_t id);
  int RecordCount() const { return records_.Count(); }

  // Ids of the records that match the query, best first.
  std::vector<uint32_t> SearchIndex(std::u16string_view query);
  // Whether SearchIndex would list a record of this name if it were the only one: what
  // PD_Search asks once per name, without putting the name into the lists or ordering.
  bool WouldFind(std::u16string_view name, std::u16string_view query);
  // The same for texts that end at their first 0, read once (null counts as empty).
  bool WouldFind(const char16_t* name, const char16_t* query);
  // Match result of the query (at least one character) against the record, or kNoMatch.
  int32_t MatchName(const NameRecord& name, const NameRecord& query);

 private:
  // A record in a bucket, with what the bucket scan can rule out without reading the
  // record: the letters its characters offer (a bit per letter a-z, and bits for the other
  // characters by their code), and the letter pairs a query can read across two of its
  // characters (hashed to 32 bits). A query that needs a letter or pair the record lacks
  // cannot match it.
  struct Filed {
    NameRecord* record;
    uint32_t letters;
    uint32_t pairs;
  };
  // The query the index last searched for, resolved; the client asks the same query of
  // name after name.
  struct Query {
    std::u16string typed;
    // A zero inside the kept text: a text that ends there is another query.
    bool typedHoldsZero = false;
    uint64_t polyphonesVersion = 0;
    bool prepared = false;
    std::unique_ptr<NameRecord> record;
    uint32_t length = 0;  // of the record's characters
    std::vector<CharReadings> readings;
    int bucket = kNoBucket;
    uint32_t letters = 0;
    // Pairs of adjacent query letters that no syllable holds: each must be read across
    // two name characters.
    uint32_t pairs = 0;
    // The bucket as a bit of the high half of hanMasks_ (0 for a digit's bucket).
    uint64_t hanBucket = 0;
  };

  // A match in the making of the result order.
  struct ResultEntry {
    NameRecord* record;
    // Full and whole first, then the earlier start, then the later end.
    uint32_t rank;
    // The record's sort key packed into 128 bits (its first eight units, zero-padded).
    unsigned __int128 key;
    // The key has more than eight units: ties on the packing need the whole key.
    bool longKey;
  };

  // A bucket as the search reads it, made on the first search after the bucket or the
  // polyphone table changed: its records' ids and characters in key order (ties by id), one
  // after the other so that a search reads them in order rather than from records all over
  // the heap, and their filters (letters in the low half, pairs in the high half) sliced by
  // bit, 64 records a block: word f of block b holds bit f of the filters of records
  // 64b..64b+63. A query then tests 64 records with one AND per bit it needs.
  struct View {
    bool built = false;
    uint64_t version = 0;
    uint64_t polyphonesVersion = 0;
    std::vector<uint32_t> ids;
    std::vector<uint32_t> starts;  // record i's characters are text[starts[i]..starts[i + 1])
    std::u16string text;
    std::vector<uint64_t> slices;
  };

  const View& ViewOf(int bucket);
  // Orders two records by their sort keys (-1, 0, 1), given their packings.
  int CompareKeys(unsigned __int128 keyA, bool longA, const NameRecord& a, unsigned __int128 keyB, bool longB,
                  const NameRecord& b) const;
  // The result order: rank, then key, then id.
  bool Before(const ResultEntry& a, const ResultEntry& b) const;
  const Query& Prepare(std::u16string_view query);
  [[gnu::always_inline]] inline const Query& Prepare(const char16_t* query);
  // WouldFind for a prepared query over a name that ends where `end` says.
  template <class End>
  [[gnu::always_inline]] inline bool WouldFindIn(const Query& prepared, const char16_t* name, End end);
  // The matcher's answer for the name's characters up to `end`, resolved.
  [[gnu::noinline]] bool MatchText(const Query& prepared, const char16_t* name, const char16_t* end);
  // Fills hanMasks_ from the readings loaded now.
  void MaskHan();
  ResultEntry ResultOf(NameRecord* record, uint32_t match) const;
  // Resolves the characters into resolved_, passing over U+0020 spaces; their count.
  uint32_t Resolve(std::u16string_view characters);
  // The two units of a record's sort key that the character gives.
  void SortUnits(char16_t c, uint16_t units[2]) const;
  // Orders the sort keys of two records from character `from` on (-1, 0, 1), for the few
  // ties that the packing leaves.
  int CompareKeysFrom(const NameRecord& a, const NameRecord& b, size_t from) const;

  BlockList<NameRecord*> records_;
  BlockList<Filed> buckets_[kBucketCount];
  BlockList<NameRecord*> allRecords_;
  Query query_;
  std::vector<CharReadings> resolved_;
  // Bumped whenever a record enters or leaves the bucket.
  uint64_t bucketVersions_[kBucketCount] = {};
  View views_[kBucketCount];
  std::vector<uint32_t> candidates_;
  // A search's matches: rank in the high half, place in the view in the low half.
  std::vector<uint64_t> ranked_;
  PolyphoneTable polyphones_;
  PinyinMatcher matcher_;
  // For each character U+4E00..U+9FFF, what PD_Search's first pass needs of it: the letters
  // it offers (as in a bucket entry) in the low half, and the initials its readings file it
  // under in the high half (bit 26 for a character without readings, filed under "other").
  // Built when the polyphone table's version changes.
  std::vector<uint64_t> hanMasks_;
  uint64_t hanMasksVersion_ = UINT64_MAX;
};

}  // namespace phonetic
