// Ends a file of answer records (see AnswerRules.h): its last include.
#undef RECORD
#undef RECORD_MADE_BY
#undef END_RECORD
#undef FIELD
#undef ARRAY
#undef OWNED
#undef PART
#undef PART_COUNTED
#undef ROWS
#undef INTO
#undef PARSER
