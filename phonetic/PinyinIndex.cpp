#include "PinyinIndex.h"

#include <algorithm>

#include "Syllables.h"

namespace phonetic {
namespace {

constexpr size_t kSortKeyCharacters = 127;

uint32_t IdOf(const NameRecord* record) { return record->id; }

std::u16string WithoutSpaces(std::u16string_view text) {
  std::u16string kept;
  kept.reserve(text.size());
  for (char16_t c : text)
    if (c != u' ') kept += c;
  return kept;
}

// Puts the record at its place by id unless the list holds that id already.
bool InsertById(BlockList<NameRecord*>& list, NameRecord* record) {
  const int position = list.Find(record->id, IdOf);
  return position >= 0 || list.Insert(record, ~position);
}

void RemoveById(BlockList<NameRecord*>& list, uint32_t id) {
  const int position = list.Find(id, IdOf);
  if (position >= 0) list.Remove(position);
}

struct ResultEntry {
  NameRecord* record;
  bool full;
  bool whole;
  uint32_t start;
  uint32_t end;
};

}  // namespace

NameRecord::NameRecord(uint32_t recordId, std::u16string_view text) : id(recordId), characters(WithoutSpaces(text)) {}

PinyinIndex::PinyinIndex() = default;

PinyinIndex::~PinyinIndex() {
  for (int i = 0; i < records_.Count(); ++i) delete records_.Get(i);
}

CharReadings PinyinIndex::ResolveChar(char16_t c) const {
  CharReadings resolved;
  resolved.folded = c;
  if (c >= 0xFF00) {
    // Fullwidth and halfwidth forms: both letter ranges fold to ASCII a-z.
    const auto low = static_cast<char16_t>(c & 0xFF);
    if (low >= 0x41) {
      resolved.folded = static_cast<char16_t>(low + 0x20);
    } else if (low >= 0x21) {
      resolved.folded = static_cast<char16_t>(low + 0x40);
    }
    return resolved;
  }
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

int PinyinIndex::BucketOfCharacter(char16_t folded) {
  if (folded >= u'a' && folded <= u'z') return folded - u'a';
  if (folded >= u'A' && folded <= u'Z') return folded - u'A';
  if (folded >= u'0' && folded <= u'9') return 26 + (folded - u'0');
  return kOtherBucket;
}

int PinyinIndex::BucketOfSyllable(uint32_t syllable) {
  const char initial = SyllableText(syllable)[0];
  return initial >= 'a' && initial <= 'z' ? initial - 'a' : kNoBucket;
}

bool PinyinIndex::HasRecord(uint32_t id) const { return records_.Find(id, IdOf) >= 0; }

bool PinyinIndex::AddRecord(std::unique_ptr<NameRecord> record) {
  if (!record) return false;
  const int position = records_.Find(record->id, IdOf);
  if (position >= 0 || !records_.Insert(record.get(), ~position)) return false;
  NameRecord* added = record.release();
  if (!InsertById(allRecords_, added)) {
    RemoveRecord(added->id);
    return false;
  }
  for (char16_t c : added->characters) {
    const CharReadings resolved = ResolveChar(c);
    if (resolved.count == 0) {
      InsertById(buckets_[BucketOfCharacter(resolved.folded)], added);
      continue;
    }
    for (uint32_t r = 0; r < resolved.count; ++r) {
      const int bucket = BucketOfSyllable(resolved.readings[r]);
      if (bucket != kNoBucket) InsertById(buckets_[bucket], added);
    }
  }
  return true;
}

void PinyinIndex::RemoveRecord(uint32_t id) {
  for (auto& bucket : buckets_) RemoveById(bucket, id);
  RemoveById(allRecords_, id);
  const int position = records_.Find(id, IdOf);
  if (position < 0) return;
  delete records_.Get(position);
  records_.Remove(position);
}

bool PinyinIndex::WouldFind(std::u16string_view name, std::u16string_view query) {
  const NameRecord queryRecord(0, query);
  if (queryRecord.characters.empty()) return query.empty();  // empty lists all; spaces only none
  const CharReadings first = ResolveChar(queryRecord.characters[0]);
  const int bucket = first.count > 0 ? BucketOfSyllable(first.readings[0]) : BucketOfCharacter(first.folded);
  if (bucket == kNoBucket) return false;
  const NameRecord nameRecord(0, name);
  // The name is a candidate when AddRecord would have put it into the query's bucket.
  bool candidate = false;
  for (char16_t c : nameRecord.characters) {
    const CharReadings resolved = ResolveChar(c);
    if (resolved.count == 0) candidate = BucketOfCharacter(resolved.folded) == bucket;
    for (uint32_t r = 0; r < resolved.count && !candidate; ++r) candidate = BucketOfSyllable(resolved.readings[r]) == bucket;
    if (candidate) break;
  }
  return candidate && MatchName(nameRecord, queryRecord) != kNoMatch;
}

int32_t PinyinIndex::MatchName(const NameRecord& name, const NameRecord& query) {
  std::vector<CharReadings> nameReadings;
  nameReadings.reserve(name.characters.size());
  for (char16_t c : name.characters) nameReadings.push_back(ResolveChar(c));
  std::vector<CharReadings> queryReadings;
  queryReadings.reserve(query.characters.size());
  for (char16_t c : query.characters) queryReadings.push_back(ResolveChar(c));
  return matcher_.Match(nameReadings, query.characters, queryReadings);
}

const std::vector<uint16_t>& PinyinIndex::SortKeyOf(NameRecord& record) const {
  if (record.sortKeyBuilt) return record.sortKey;
  std::vector<uint16_t>& key = record.sortKey;
  key.clear();
  const size_t length = std::min(record.characters.size(), kSortKeyCharacters);
  for (size_t i = 0; i < length; ++i) {
    const char16_t c = record.characters[i];
    const uint32_t primary = PrimaryReading(c);
    if (c >= 0xFF00) {
      key.push_back(0xFFFF);
      key.push_back(static_cast<uint16_t>(ResolveChar(c).folded | 0xFF00));
    } else if (primary != 0) {
      const PolyphoneEntry* entry = polyphones_.Find(c);
      key.push_back(SyllableRank(entry && entry->count > 0 ? entry->readings[0] : primary - 1));
      key.push_back(c);
    } else {
      key.push_back(0xFFFF);
      key.push_back(static_cast<uint16_t>(c | 0xFF00));
    }
  }
  if (key.empty()) key = {0xFFFF, 0xFFFF};
  record.sortKeyBuilt = true;
  return key;
}

std::vector<uint32_t> PinyinIndex::SearchIndex(std::u16string_view query) {
  query_ = std::make_unique<NameRecord>(0, query);
  const BlockList<NameRecord*>* candidates = &allRecords_;
  if (!query_->characters.empty()) {
    // Only records holding the query's first initial (or character) can match.
    const CharReadings first = ResolveChar(query_->characters[0]);
    const int bucket = first.count > 0 ? BucketOfSyllable(first.readings[0]) : BucketOfCharacter(first.folded);
    if (bucket == kNoBucket) return {};
    candidates = &buckets_[bucket];
  } else if (!query.empty()) {
    return {};  // spaces only
  }

  std::vector<ResultEntry> results;
  for (int i = 0; i < candidates->Count(); ++i) {
    NameRecord* record = candidates->Get(i);
    const int32_t match = query_->characters.empty() ? 0 : MatchName(*record, *query_);
    if (match == kNoMatch) continue;
    const auto bits = static_cast<uint32_t>(match);
    results.push_back(ResultEntry{record, (bits & kMatchFull) != 0, (bits & kMatchWhole) != 0, bits >> 24,
                                  (bits >> 16) & 0xFF});
  }
  std::stable_sort(results.begin(), results.end(), [this](const ResultEntry& a, const ResultEntry& b) {
    if (a.full != b.full) return a.full;
    if (a.whole != b.whole) return a.whole;
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end > b.end;
    return SortKeyOf(*a.record) < SortKeyOf(*b.record);
  });
  std::vector<uint32_t> ids;
  ids.reserve(results.size());
  for (const ResultEntry& result : results) ids.push_back(result.record->id);
  return ids;
}

}  // namespace phonetic
