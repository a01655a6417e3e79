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

namespace phonetic {

constexpr int kBucketCount = 37;  // a-z, 0-9, everything else
constexpr int kOtherBucket = 36;
constexpr int kNoBucket = -1;

// A name (or query) as the search sees it: U+0020 spaces removed.
struct NameRecord {
  NameRecord(uint32_t recordId, std::u16string_view text);
  uint32_t id;
  std::u16string characters;
  // Built on first need by the result ordering.
  std::vector<uint16_t> sortKey;
  bool sortKeyBuilt = false;
};

class PinyinIndex {
 public:
  PinyinIndex();
  ~PinyinIndex();
  PinyinIndex(const PinyinIndex&) = delete;
  PinyinIndex& operator=(const PinyinIndex&) = delete;

  PolyphoneTable& Polyphones() { return polyphones_; }
  CharReadings ResolveChar(char16_t character) const;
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
  // Match result of the query (at least one character) against the record, or kNoMatch.
  int32_t MatchName(const NameRecord& name, const NameRecord& query);

 private:
  // A record in a bucket, with the letters its characters can offer a query (a bit per
  // letter a-z, and bits for the other characters by their code): a record that lacks a
  // letter of the query cannot match it, which the bucket scan sees without the record.
  struct Filed {
    NameRecord* record;
    uint64_t letters;
  };
  // The query the index last searched for, resolved; the client asks the same query of
  // name after name.
  struct Query {
    std::u16string typed;
    uint64_t polyphonesVersion = 0;
    bool prepared = false;
    std::unique_ptr<NameRecord> record;
    std::vector<CharReadings> readings;
    int bucket = kNoBucket;
    uint64_t letters = 0;
  };

  const Query& Prepare(std::u16string_view query);
  // Resolves the characters into resolved_ (U+0020 spaces passed over when asked); the
  // letters they offer, and whether one of them is filed in the bucket.
  uint32_t Resolve(std::u16string_view characters, int bucket, uint64_t& letters, bool& inBucket);
  uint64_t LettersOf(const CharReadings& resolved) const;
  bool InBucket(const CharReadings& resolved, int bucket) const;
  const std::vector<uint16_t>& SortKeyOf(NameRecord& record) const;

  BlockList<NameRecord*> records_;
  BlockList<Filed> buckets_[kBucketCount];
  BlockList<NameRecord*> allRecords_;
  Query query_;
  std::vector<CharReadings> resolved_;
  PolyphoneTable polyphones_;
  PinyinMatcher matcher_;
};

}  // namespace phonetic
