// Expands a file of answer records into their rules: one FieldRule table and one RecordRules
// k<Name> per record, in the file's order (a record may name only records before it); and,
// in a second pass whose includer defines PARSER(parser, Name), the parsers, nothing else.
//   #include "common/AnswerRules.h"
//   #include "DiskAnswers.def"        // ends with common/AnswerRulesEnd.h
// Rows of a record (see Reading):
//   RECORD(Name, Record) or RECORD_MADE_BY(Name, Record, make, skipEmpty) ... END_RECORD(Name)
//   FIELD(key, reading, member)          ARRAY(key, member, countMember, Element)
//   OWNED(key, member, Element)          PART(key, member, reader)
//   PART_COUNTED(key, member, countMember, reader)
//   ROWS(Element)                        INTO(member, Element)
//   PARSER(parser, Name): the exported parser that reads record Name from an answer's root
#include "shared/AnswerReading.h"

#ifndef PARSER
#define RECORD(Name, Record) RECORD_MADE_BY(Name, Record, ::webhall::MakeRecord<Record##_New>, false)
#define RECORD_MADE_BY(Name, Record, make, skipEmpty) \
  namespace Name##Rules {                              \
  using R = Record;                                    \
  constexpr auto kMake = make;                         \
  constexpr bool kSkipEmpty = skipEmpty;               \
  constexpr ::webhall::FieldRule kRows[] = {
#define END_RECORD(Name) \
  }                      \
  ;                      \
  }                      \
  constexpr ::webhall::RecordRules k##Name = {Name##Rules::kMake, Name##Rules::kRows, Name##Rules::kSkipEmpty};
#define FIELD(key, reading, member) WH_FIELD(R, key, reading, member),
#define ARRAY(key, member, countMember, Element) WH_ARRAY(R, key, member, countMember, k##Element),
#define OWNED(key, member, Element) WH_OWNED(R, key, member, k##Element),
#define PART(key, member, reader) WH_PART(R, key, member, reader),
#define PART_COUNTED(key, member, countMember, reader) WH_PART_COUNTED(R, key, member, countMember, reader),
#define ROWS(Element) WH_ROWS(k##Element),
#define INTO(member, Element) WH_INTO(R, member, k##Element),
#define PARSER(parser, Name)
#else
#define RECORD(Name, Record)
#define RECORD_MADE_BY(Name, Record, make, skipEmpty)
#define END_RECORD(Name)
#define FIELD(key, reading, member)
#define ARRAY(key, member, countMember, Element)
#define OWNED(key, member, Element)
#define PART(key, member, reader)
#define PART_COUNTED(key, member, countMember, reader)
#define ROWS(Element)
#define INTO(member, Element)
#endif
