// Ends one expansion of the definition files; no include guard on purpose.
#undef QV_BEGIN
#undef QV_BEGIN_FRIENDS
#undef QV_END
#undef QV_VALUE
#undef QV_TEXT
#undef QV_ANSI
#undef QV_OWNED_TEXT
#undef QV_OWNED_ANSI
#undef QV_COUNT
#undef QV_BYTES
#undef QV_RECORD
#undef QV_OWNED
#undef QV_ARRAY
#undef QV_PTR_ARRAY
#undef QV_TEXT_ARRAY
#undef QV_REF
