#include "PinyinIndex.h"

#include <algorithm>
#include <array>
#include <type_traits>

#include "Syllables.h"

namespace phonetic {
namespace {

constexpr size_t kSortKeyCharacters = 127;
constexpr char16_t kEmptyText[] = u"";
constexpr int kLetterBits = 26;
constexpr int kOtherBits = 32 - kLetterBits;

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

// True when the list held the id.
template <class Entry>
bool RemoveById(BlockList<Entry>& list, uint32_t id) {
  const int position = list.Find(id, EntryId<Entry>);
  if (position < 0) return false;
  list.Remove(position);
  return true;
}

// The letter (either case) or, for any other character, one of the remaining bits.
uint32_t LetterBit(char16_t c) {
  if (c >= u'a' && c <= u'z') return 1u << (c - u'a');
  if (c >= u'A' && c <= u'Z') return 1u << (c - u'A');
  return 1u << (kLetterBits + c % kOtherBits);
}

// The letters (bit 0 a .. bit 25 z) a character offers a query letter: all of its
// readings', or its own letter; and the initials it offers at the start of a syllable.
uint32_t LetterMaskOf(const CharReadings& c) {
  if (c.count == 0) return IsDigitOrLetter(c.folded) && c.folded > u'9' ? 1u << (Lower(c.folded) - u'a') : 0;
  uint32_t letters = 0;
  for (uint32_t r = 0; r < c.count; ++r) letters |= SpellingOf(c.readings[r]).mask;
  return letters;
}

uint32_t InitialMaskOf(const CharReadings& c) {
  if (c.count == 0) return LetterMaskOf(c);
  uint32_t initials = 0;
  for (uint32_t r = 0; r < c.count; ++r) {
    const char initial = SyllableLetter(c.readings[r], 0);
    if (initial != 0) initials |= 1u << (initial - 'a');
  }
  return initials;
}

uint32_t LettersOf(const CharReadings& c) { return c.count == 0 ? LetterBit(c.folded) : LetterMaskOf(c); }

uint32_t PairBit(uint32_t first, uint32_t second) {
  return 1u << (((first * 26 + second) * 0x9E3779B97F4A7C15ull) >> 59);
}

// Whether some syllable holds the letter `second` right after `first`.
bool AdjacentInASyllable(uint32_t first, uint32_t second) {
  static const std::array<uint32_t, 26> followers = [] {
    std::array<uint32_t, 26> after{};
    for (const Spelling& spelling : kSpellings)
      for (size_t at = 0; at + 1 < sizeof spelling.letters && spelling.letters[at + 1] != 0; ++at)
        after[spelling.letters[at] - 'a'] |= 1u << (spelling.letters[at + 1] - 'a');
    return after;
  }();
  return (followers[first] >> second) & 1;
}

// The letter pairs a query can read from one character into the next one it passes on to:
// any letter of the first (a query may leave a syllable after any of its letters) and an
// initial of the second.
uint32_t CrossPairsOf(const CharReadings* name, uint32_t n) {
  uint32_t pairs = 0;
  for (uint32_t t = 0; t < n; ++t) {
    const uint32_t from = LetterMaskOf(name[t]);
    const uint32_t next = NextReadable(name, n, t);
    if (from == 0 || next >= n) continue;
    const uint32_t to = InitialMaskOf(name[next]);
    for (uint32_t x = 0; x < 26; ++x) {
      if (!((from >> x) & 1)) continue;
      for (uint32_t y = 0; y < 26; ++y)
        if ((to >> y) & 1) pairs |= PairBit(x, y);
    }
  }
  return pairs;
}

uint32_t RankOf(uint32_t match) {
  const uint32_t notFull = (match & kMatchFull) ? 0 : 1;
  const uint32_t notWhole = (match & kMatchWhole) ? 0 : 1;
  return notFull << 17 | notWhole << 16 | (match >> 24) << 8 | (255 - ((match >> 16) & 0xFF));
}

constexpr size_t kPackedUnits = 8;

}  // namespace

NameRecord::NameRecord(uint32_t recordId, std::u16string_view text) : id(recordId), characters(WithoutSpaces(text)) {}

PinyinIndex::PinyinIndex() = default;

PinyinIndex::~PinyinIndex() {
  for (int i = 0; i < records_.Count(); ++i) delete records_.Get(i);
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
  const uint32_t count = Resolve(added->characters);
  Filed filed{added, 0, CrossPairsOf(resolved_.data(), count)};
  for (uint32_t i = 0; i < count; ++i) filed.letters |= LettersOf(resolved_[i]);
  for (uint32_t i = 0; i < count; ++i) {
    const CharReadings& resolved = resolved_[i];
    if (resolved.count == 0) {
      const int bucket = BucketOfCharacter(resolved.folded);
      InsertById(buckets_[bucket], filed);
      ++bucketVersions_[bucket];
      continue;
    }
    for (uint32_t r = 0; r < resolved.count; ++r) {
      const int bucket = BucketOfSyllable(resolved.readings[r]);
      if (bucket == kNoBucket) continue;
      InsertById(buckets_[bucket], filed);
      ++bucketVersions_[bucket];
    }
  }
  return true;
}

void PinyinIndex::RemoveRecord(uint32_t id) {
  for (int bucket = 0; bucket < kBucketCount; ++bucket)
    if (RemoveById(buckets_[bucket], id)) ++bucketVersions_[bucket];
  RemoveById(allRecords_, id);
  const int position = records_.Find(id, IdOf);
  if (position < 0) return;
  delete records_.Get(position);
  records_.Remove(position);
}

uint32_t PinyinIndex::Resolve(std::u16string_view characters) {
  if (resolved_.size() < characters.size()) resolved_.resize(characters.size());
  uint32_t count = 0;
  for (char16_t c : characters)
    if (c != u' ') resolved_[count++] = ResolveChar(c);
  return count;
}

const PinyinIndex::Query& PinyinIndex::Prepare(std::u16string_view query) {
  if (query_.prepared && query_.polyphonesVersion == polyphones_.Version() && query_.typed.size() == query.size()) {
    // A few characters: a call to memcmp costs more than the loop.
    size_t same = 0;
    while (same < query.size() && query_.typed[same] == query[same]) ++same;
    if (same == query.size()) return query_;
  }
  query_.prepared = false;
  query_.typed.assign(query);
  query_.typedHoldsZero = query.find(u'\0') != std::u16string_view::npos;
  query_.polyphonesVersion = polyphones_.Version();
  query_.record = std::make_unique<NameRecord>(0, query);
  const std::u16string& characters = query_.record->characters;
  query_.length = static_cast<uint32_t>(characters.size());
  query_.readings.resize(characters.size());
  query_.letters = 0;
  for (size_t i = 0; i < characters.size(); ++i) {
    const CharReadings resolved = ResolveChar(characters[i]);
    query_.readings[i] = resolved;
    // A character with readings matches only itself, whose readings hold the first one's
    // letters; any other query character must be met as it is typed.
    query_.letters |= resolved.count > 0 ? SpellingOf(resolved.readings[0]).mask : LetterBit(characters[i]);
  }
  query_.pairs = 0;
  for (size_t i = 0; i + 1 < characters.size(); ++i) {
    const char16_t first = Lower(characters[i]);
    const char16_t second = Lower(characters[i + 1]);
    if (first < u'a' || first > u'z' || second < u'a' || second > u'z') continue;
    if (!AdjacentInASyllable(first - u'a', second - u'a')) query_.pairs |= PairBit(first - u'a', second - u'a');
  }
  query_.bucket = kNoBucket;
  if (!characters.empty()) {
    // Only records holding the query's first initial (or character) can match.
    const CharReadings& first = query_.readings[0];
    query_.bucket = first.count > 0 ? BucketOfSyllable(first.readings[0]) : BucketOfCharacter(first.folded);
  }
  query_.hanBucket = 0;
  if (query_.bucket >= 0 && query_.bucket < 26) query_.hanBucket = uint64_t{1} << (32 + query_.bucket);
  if (query_.bucket == kOtherBucket) query_.hanBucket = uint64_t{1} << (32 + 26);
  // The table follows the polyphone table, as the query does (a kept query is prepared
  // again when that changes).
  if (hanMasksVersion_ != polyphones_.Version()) MaskHan();
  query_.prepared = true;
  return query_;
}

const PinyinIndex::Query& PinyinIndex::Prepare(const char16_t* query) {
  if (query_.prepared && query_.polyphonesVersion == polyphones_.Version() && !query_.typedHoldsZero) {
    // The text is read only up to its first difference from the kept one (which holds no
    // zero, so a shorter text differs at its end): the kept text and its terminating zero,
    // four units a step.
    const char16_t* typed = query_.typed.c_str();
    const size_t units = query_.typed.size() + 1;
    size_t at = 0;
    for (; at + 4 <= units; at += 4) {
      if (query[at] != typed[at] || query[at + 1] != typed[at + 1] || query[at + 2] != typed[at + 2] ||
          query[at + 3] != typed[at + 3])
        return Prepare(std::u16string_view(query));
    }
    for (; at < units; ++at)
      if (query[at] != typed[at]) return Prepare(std::u16string_view(query));
    return query_;
  }
  return Prepare(std::u16string_view(query));
}

void PinyinIndex::MaskHan() {
  hanMasks_.resize(kLastHan - kFirstHan + 1);
  for (uint32_t at = 0; at < hanMasks_.size(); ++at) {
    const CharReadings resolved = ResolveChar(static_cast<char16_t>(kFirstHan + at));
    uint64_t initials = resolved.count == 0 ? uint64_t{1} << 26 : 0;
    for (uint32_t r = 0; r < resolved.count; ++r) {
      const char initial = SyllableLetter(resolved.readings[r], 0);
      if (initial != 0) initials |= uint64_t{1} << (initial - 'a');
    }
    hanMasks_[at] = initials << 32 | LettersOf(resolved);
  }
  hanMasksVersion_ = polyphones_.Version();
}

// The end of a name: its length, or its first 0.
struct Counted {
  const char16_t* end;
  bool At(const char16_t* at) const { return at == end; }
};
struct Terminated {
  bool At(const char16_t* at) const { return *at == 0; }
};

template <class End>
bool PinyinIndex::WouldFindIn(const Query& prepared, const char16_t* name, End end) {
  // No bucket: an empty query (which lists all), spaces only (none), or a first character
  // whose first reading is the empty syllable (none).
  if (prepared.bucket == kNoBucket) return prepared.length == 0 && prepared.typed.empty();
  // The name is a candidate when AddRecord would have put it into the query's bucket. A
  // first pass takes the letters the name offers and whether a character is filed in the
  // query's bucket from a table: most names of a directory are ruled out here, unresolved.
  uint64_t han = 0;
  uint32_t letters = 0;
  bool candidate = false;
  const uint64_t* masks = hanMasks_.data();
  const char16_t* at = name;
  for (; !end.At(at); ++at) {
    const char16_t c = *at;
    const uint32_t offset = static_cast<uint32_t>(c) - kFirstHan;
    if (offset <= static_cast<uint32_t>(kLastHan - kFirstHan)) {
      han |= masks[offset];
      continue;
    }
    if (c == u' ') continue;
    // Characters outside the table have no readings.
    const char16_t folded = Fold(c);
    letters |= LetterBit(folded);
    candidate = candidate || BucketOfCharacter(folded) == prepared.bucket;
  }
  letters |= static_cast<uint32_t>(han);
  candidate = candidate || (han & prepared.hanBucket) != 0;
  if (!candidate || (prepared.letters & ~letters) != 0) return false;
  return MatchText(prepared, name, at);
}

bool PinyinIndex::WouldFind(const char16_t* name, const char16_t* query) {
  return WouldFindIn(Prepare(query ? query : kEmptyText), name ? name : kEmptyText, Terminated{});
}

bool PinyinIndex::WouldFind(std::u16string_view name, std::u16string_view query) {
  if (name.empty()) return WouldFindIn(Prepare(query), kEmptyText, Terminated{});
  return WouldFindIn(Prepare(query), name.data(), Counted{name.data() + name.size()});
}

bool PinyinIndex::MatchText(const Query& prepared, const char16_t* name, const char16_t* end) {
  if (resolved_.size() < static_cast<size_t>(end - name)) resolved_.resize(end - name);
  uint32_t count = 0;
  for (const char16_t* c = name; c != end; ++c)
    if (*c != u' ') resolved_[count++] = ResolveChar(*c);
  return matcher_.Match(resolved_.data(), count, prepared.record->characters.data(), prepared.readings.data(),
                        prepared.length) != kNoMatch;
}

int32_t PinyinIndex::MatchName(const NameRecord& name, const NameRecord& query) {
  std::vector<CharReadings> queryReadings;
  queryReadings.reserve(query.characters.size());
  for (char16_t c : query.characters) queryReadings.push_back(ResolveChar(c));
  const uint32_t count = Resolve(name.characters);
  return matcher_.Match(resolved_.data(), count, query.characters.data(), queryReadings.data(),
                        static_cast<uint32_t>(query.characters.size()));
}

void PinyinIndex::SortUnits(char16_t c, uint16_t units[2]) const {
  const uint32_t primary = PrimaryReading(c);
  if (c >= 0xFF00) {
    units[0] = 0xFFFF;
    units[1] = static_cast<uint16_t>(ResolveChar(c).folded | 0xFF00);
  } else if (primary != 0) {
    const PolyphoneEntry* entry = polyphones_.Find(c);
    units[0] = SyllableRank(entry && entry->count > 0 ? entry->readings[0] : primary - 1);
    units[1] = c;
  } else {
    units[0] = 0xFFFF;
    units[1] = static_cast<uint16_t>(c | 0xFF00);
  }
}

int PinyinIndex::CompareKeysFrom(const NameRecord& a, const NameRecord& b, size_t from) const {
  const size_t lengthA = std::min(a.characters.size(), kSortKeyCharacters);
  const size_t lengthB = std::min(b.characters.size(), kSortKeyCharacters);
  for (size_t i = from; i < lengthA && i < lengthB; ++i) {
    uint16_t unitsA[2];
    uint16_t unitsB[2];
    SortUnits(a.characters[i], unitsA);
    SortUnits(b.characters[i], unitsB);
    for (int u = 0; u < 2; ++u)
      if (unitsA[u] != unitsB[u]) return unitsA[u] < unitsB[u] ? -1 : 1;
  }
  return lengthA == lengthB ? 0 : (lengthA < lengthB ? -1 : 1);
}

PinyinIndex::ResultEntry PinyinIndex::ResultOf(NameRecord* record, uint32_t match) const {
  // The sort key: two units a character from the first 127 (an empty name has the key
  // FFFF FFFF). Every character's second unit is nonzero, so keys of up to eight units
  // compare as their zero-padded packing does.
  const std::u16string& characters = record->characters;
  unsigned __int128 packed = 0;
  for (size_t i = 0; i < kPackedUnits / 2; ++i) {
    uint16_t units[2] = {0, 0};
    if (i < characters.size()) SortUnits(characters[i], units);
    packed = packed << 32 | static_cast<uint32_t>(units[0]) << 16 | units[1];
  }
  if (characters.empty()) packed = static_cast<unsigned __int128>(0xFFFFFFFFu) << 96;
  return ResultEntry{record, RankOf(match), packed, characters.size() > kPackedUnits / 2};
}

int PinyinIndex::CompareKeys(unsigned __int128 keyA, bool longA, const NameRecord& a, unsigned __int128 keyB,
                             bool longB, const NameRecord& b) const {
  if (keyA != keyB) return keyA < keyB ? -1 : 1;
  // Equal packings: both names have at least four characters, and those give equal units.
  return longA || longB ? CompareKeysFrom(a, b, kPackedUnits / 2) : 0;
}

bool PinyinIndex::Before(const ResultEntry& a, const ResultEntry& b) const {
  if (a.rank != b.rank) return a.rank < b.rank;
  const int order = CompareKeys(a.key, a.longKey, *a.record, b.key, b.longKey, *b.record);
  return order != 0 ? order < 0 : a.record->id < b.record->id;
}

const PinyinIndex::View& PinyinIndex::ViewOf(int bucket) {
  View& view = views_[bucket];
  if (view.built && view.version == bucketVersions_[bucket] && view.polyphonesVersion == polyphones_.Version())
    return view;
  // The records in key order (ties by id), as a search of the bucket lists its matches of
  // equal rank.
  struct Keyed {
    unsigned __int128 key;
    uint32_t place;  // in the bucket (ascending id)
    bool longKey;
  };
  std::vector<Keyed> keyed;
  std::vector<const Filed*> filed;
  keyed.reserve(buckets_[bucket].Count());
  filed.reserve(buckets_[bucket].Count());
  buckets_[bucket].ForEach([&](const Filed& entry) {
    const ResultEntry result = ResultOf(entry.record, 0);
    keyed.push_back(Keyed{result.key, static_cast<uint32_t>(filed.size()), result.longKey});
    filed.push_back(&entry);
  });
  std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
    const int order =
        CompareKeys(a.key, a.longKey, *filed[a.place]->record, b.key, b.longKey, *filed[b.place]->record);
    return order != 0 ? order < 0 : a.place < b.place;
  });
  const size_t count = keyed.size();
  view.ids.assign(count, 0);
  view.starts.assign(count + 1, 0);
  size_t units = 0;
  for (const Filed* entry : filed) units += entry->record->characters.size();
  view.text.clear();
  view.text.shrink_to_fit();
  view.text.reserve(units);
  view.slices.assign((count + 63) / 64 * 64, 0);
  for (size_t i = 0; i < count; ++i) {
    const Filed& entry = *filed[keyed[i].place];
    view.ids[i] = entry.record->id;
    view.text += entry.record->characters;
    view.starts[i + 1] = static_cast<uint32_t>(view.text.size());
    uint64_t* block = &view.slices[i / 64 * 64];
    for (uint64_t filter = static_cast<uint64_t>(entry.pairs) << 32 | entry.letters; filter != 0; filter &= filter - 1)
      block[__builtin_ctzll(filter)] |= uint64_t{1} << (i % 64);
  }
  view.version = bucketVersions_[bucket];
  view.polyphonesVersion = polyphones_.Version();
  view.built = true;
  return view;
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
      results.push_back(ResultOf(record, 0));
    }
  } else {
    if (prepared.bucket == kNoBucket) return {};
    const View& view = ViewOf(prepared.bucket);
    // The filter bits the query needs; a block's candidates are the records that have all.
    const uint64_t needed = static_cast<uint64_t>(prepared.pairs) << 32 | prepared.letters;
    uint32_t bits[64];
    uint32_t bitCount = 0;
    for (uint64_t rest = needed; rest != 0; rest &= rest - 1) bits[bitCount++] = __builtin_ctzll(rest);
    candidates_.clear();
    const size_t count = view.ids.size();
    for (size_t block = 0; block * 64 < count; ++block) {
      const uint64_t* words = &view.slices[block * 64];
      uint64_t found = count - block * 64 >= 64 ? ~uint64_t{0} : (uint64_t{1} << (count - block * 64)) - 1;
      for (uint32_t b = 0; b < bitCount && found != 0; ++b) found &= words[bits[b]];
      for (; found != 0; found &= found - 1)
        candidates_.push_back(static_cast<uint32_t>(block * 64 + __builtin_ctzll(found)));
    }
    // Candidates come in key order, so ordering the matches by rank, then by their place,
    // gives the result order.
    ranked_.clear();
    for (const uint32_t candidate : candidates_) {
      const uint32_t start = view.starts[candidate];
      const uint32_t resolved =
          Resolve(std::u16string_view(view.text).substr(start, view.starts[candidate + 1] - start));
      const int32_t match = matcher_.Match(resolved_.data(), resolved, characters.data(), prepared.readings.data(),
                                           prepared.length);
      if (match != kNoMatch)
        ranked_.push_back(static_cast<uint64_t>(RankOf(static_cast<uint32_t>(match))) << 32 | candidate);
    }
    std::sort(ranked_.begin(), ranked_.end());
    std::vector<uint32_t> ids;
    ids.reserve(ranked_.size());
    for (uint64_t entry : ranked_) ids.push_back(view.ids[static_cast<uint32_t>(entry)]);
    return ids;
  }
  std::sort(results.begin(), results.end(),
            [this](const ResultEntry& a, const ResultEntry& b) { return Before(a, b); });
  std::vector<uint32_t> ids;
  ids.reserve(results.size());
  for (const ResultEntry& result : results) ids.push_back(result.record->id);
  return ids;
}

}  // namespace phonetic
