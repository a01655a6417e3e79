#include "PinyinIndex.h"

#include <algorithm>
#include <type_traits>

#include "Syllables.h"

namespace phonetic {
namespace {

constexpr size_t kSortKeyCharacters = 127;
constexpr int kLetterBits = 26;
constexpr int kOtherBits = 64 - kLetterBits;

uint32_t IdOf(const NameRecord* record) { return record->id; }

template <class Entry>
uint32_t EntryId(const Entry& entry) {
  if constexpr (std::is_pointer_v<Entry>) {
    return entry->id;
  } else {
    return entry.record->id;
  }
}

std::u16string WithoutSpaces(std::u16string_view text) {
  std::u16string kept;
  kept.reserve(text.size());
  for (char16_t c : text)
    if (c != u' ') kept += c;
  return kept;
}

// Puts the entry at its place by id unless the list holds that id already.
template <class Entry>
bool InsertById(BlockList<Entry>& list, const Entry& entry) {
  const int position = list.Find(EntryId(entry), EntryId<Entry>);
  return position >= 0 || list.Insert(entry, ~position);
}

template <class Entry>
void RemoveById(BlockList<Entry>& list, uint32_t id) {
  const int position = list.Find(id, EntryId<Entry>);
  if (position >= 0) list.Remove(position);
}

// The letter (either case) or, for any other character, one of the remaining bits.
uint64_t LetterBit(char16_t c) {
  if (c >= u'a' && c <= u'z') return uint64_t{1} << (c - u'a');
  if (c >= u'A' && c <= u'Z') return uint64_t{1} << (c - u'A');
  return uint64_t{1} << (kLetterBits + c % kOtherBits);
}

struct ResultEntry {
  NameRecord* record;
  // Full and whole first, then the earlier start, then the later end.
  uint32_t rank;
  // The first four units of the record's sort key, which settle most ties.
  uint64_t keyPrefix;
};

uint32_t RankOf(uint32_t match) {
  const uint32_t notFull = (match & kMatchFull) ? 0 : 1;
  const uint32_t notWhole = (match & kMatchWhole) ? 0 : 1;
  return notFull << 17 | notWhole << 16 | (match >> 24) << 8 | (255 - ((match >> 16) & 0xFF));
}

uint64_t PrefixOf(const std::vector<uint16_t>& key) {
  uint64_t prefix = 0;
  for (size_t i = 0; i < 4; ++i) prefix = prefix << 16 | (i < key.size() ? key[i] : 0);
  return prefix;
}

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
  const char initial = SyllableLetter(syllable, 0);
  return initial >= 'a' && initial <= 'z' ? initial - 'a' : kNoBucket;
}

uint64_t PinyinIndex::LettersOf(const CharReadings& resolved) const {
  if (resolved.count == 0) return LetterBit(resolved.folded);
  uint64_t letters = 0;
  for (uint32_t r = 0; r < resolved.count; ++r) letters |= SpellingOf(resolved.readings[r]).mask;
  return letters;
}

bool PinyinIndex::InBucket(const CharReadings& resolved, int bucket) const {
  if (resolved.count == 0) return BucketOfCharacter(resolved.folded) == bucket;
  for (uint32_t r = 0; r < resolved.count; ++r)
    if (BucketOfSyllable(resolved.readings[r]) == bucket) return true;
  return false;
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
  uint64_t letters = 0;
  bool unused = false;
  const uint32_t count = Resolve(added->characters, kNoBucket, letters, unused);
  for (uint32_t i = 0; i < count; ++i) {
    const CharReadings& resolved = resolved_[i];
    if (resolved.count == 0) {
      InsertById(buckets_[BucketOfCharacter(resolved.folded)], Filed{added, letters});
      continue;
    }
    for (uint32_t r = 0; r < resolved.count; ++r) {
      const int bucket = BucketOfSyllable(resolved.readings[r]);
      if (bucket != kNoBucket) InsertById(buckets_[bucket], Filed{added, letters});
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

uint32_t PinyinIndex::Resolve(std::u16string_view characters, int bucket, uint64_t& letters, bool& inBucket) {
  if (resolved_.size() < characters.size()) resolved_.resize(characters.size());
  uint32_t count = 0;
  letters = 0;
  inBucket = false;
  for (char16_t c : characters) {
    if (c == u' ') continue;
    const CharReadings resolved = ResolveChar(c);
    resolved_[count++] = resolved;
    letters |= LettersOf(resolved);
    inBucket = inBucket || InBucket(resolved, bucket);
  }
  return count;
}

const PinyinIndex::Query& PinyinIndex::Prepare(std::u16string_view query) {
  if (query_.prepared && query_.polyphonesVersion == polyphones_.Version() && query_.typed == query) return query_;
  query_.prepared = false;
  query_.typed.assign(query);
  query_.polyphonesVersion = polyphones_.Version();
  query_.record = std::make_unique<NameRecord>(0, query);
  const std::u16string& characters = query_.record->characters;
  query_.readings.resize(characters.size());
  query_.letters = 0;
  for (size_t i = 0; i < characters.size(); ++i) {
    const CharReadings resolved = ResolveChar(characters[i]);
    query_.readings[i] = resolved;
    // A character with readings matches only itself, whose readings hold the first one's
    // letters; any other query character must be met as it is typed.
    query_.letters |= resolved.count > 0 ? SpellingOf(resolved.readings[0]).mask : LetterBit(characters[i]);
  }
  query_.bucket = kNoBucket;
  if (!characters.empty()) {
    // Only records holding the query's first initial (or character) can match.
    const CharReadings& first = query_.readings[0];
    query_.bucket = first.count > 0 ? BucketOfSyllable(first.readings[0]) : BucketOfCharacter(first.folded);
  }
  query_.prepared = true;
  return query_;
}

bool PinyinIndex::WouldFind(std::u16string_view name, std::u16string_view query) {
  const Query& prepared = Prepare(query);
  const std::u16string& characters = prepared.record->characters;
  if (characters.empty()) return query.empty();  // empty lists all; spaces only none
  if (prepared.bucket == kNoBucket) return false;
  // The name is a candidate when AddRecord would have put it into the query's bucket.
  uint64_t letters = 0;
  bool candidate = false;
  const uint32_t count = Resolve(name, prepared.bucket, letters, candidate);
  if (!candidate || (prepared.letters & ~letters) != 0) return false;
  return matcher_.Match(resolved_.data(), count, characters.data(), prepared.readings.data(),
                        static_cast<uint32_t>(characters.size())) != kNoMatch;
}

int32_t PinyinIndex::MatchName(const NameRecord& name, const NameRecord& query) {
  std::vector<CharReadings> queryReadings;
  queryReadings.reserve(query.characters.size());
  for (char16_t c : query.characters) queryReadings.push_back(ResolveChar(c));
  uint64_t letters = 0;
  bool unused = false;
  const uint32_t count = Resolve(name.characters, kNoBucket, letters, unused);
  return matcher_.Match(resolved_.data(), count, query.characters.data(), queryReadings.data(),
                        static_cast<uint32_t>(query.characters.size()));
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
  const Query& prepared = Prepare(query);
  const std::u16string& characters = prepared.record->characters;
  std::vector<ResultEntry> results;
  if (characters.empty()) {
    if (!query.empty()) return {};  // spaces only
    // An empty query lists every record, by sort key alone.
    results.reserve(allRecords_.Count());
    for (int i = 0; i < allRecords_.Count(); ++i) {
      NameRecord* record = allRecords_.Get(i);
      results.push_back(ResultEntry{record, RankOf(0), PrefixOf(SortKeyOf(*record))});
    }
  } else {
    if (prepared.bucket == kNoBucket) return {};
    const BlockList<Filed>& candidates = buckets_[prepared.bucket];
    for (int i = 0; i < candidates.Count(); ++i) {
      const Filed filed = candidates.Get(i);
      if ((prepared.letters & ~filed.letters) != 0) continue;
      uint64_t letters = 0;
      bool unused = false;
      const uint32_t count = Resolve(filed.record->characters, kNoBucket, letters, unused);
      const int32_t match = matcher_.Match(resolved_.data(), count, characters.data(), prepared.readings.data(),
                                           static_cast<uint32_t>(characters.size()));
      if (match == kNoMatch) continue;
      results.push_back(
          ResultEntry{filed.record, RankOf(static_cast<uint32_t>(match)), PrefixOf(SortKeyOf(*filed.record))});
    }
  }
  std::stable_sort(results.begin(), results.end(), [this](const ResultEntry& a, const ResultEntry& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.keyPrefix != b.keyPrefix) return a.keyPrefix < b.keyPrefix;
    return SortKeyOf(*a.record) < SortKeyOf(*b.record);
  });
  std::vector<uint32_t> ids;
  ids.reserve(results.size());
  for (const ResultEntry& result : results) ids.push_back(result.record->id);
  return ids;
}

}  // namespace phonetic
