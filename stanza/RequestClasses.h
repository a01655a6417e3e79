// The request classes (core/net/RequestClasses.def): those of file transfer
// (filetrans/FileRequestClasses.h) and the catalogue's STANZA rows, defined here with their
// readers in stanza/.
//   #include "stanza/RequestClasses.h"
//   NWO_AddRequest<CIqGetvCard>(proc, std::make_unique<CParam_WString>(jid));
#pragma once

#include "stanza/RequestClasses.h"
#include "filetrans/FileRequestClasses.h"

namespace wirelane {

#define REQUEST_FIXED(Layer, ...) REQUEST_CLASS_FIXED_##Layer(__VA_ARGS__)
#define REQUEST_GIVEN(Layer, ...) REQUEST_CLASS_GIVEN_##Layer(__VA_ARGS__)
#define REQUEST_WRITTEN(Class, Base, Kind, Timeout, Header)
#define REQUEST_CLASS_FIXED_FILETRANS REQUEST_CLASS_SKIP
#define REQUEST_CLASS_GIVEN_FILETRANS REQUEST_CLASS_SKIP
#define REQUEST_CLASS_FIXED_STANZA REQUEST_CLASS_FIXED
#define REQUEST_CLASS_GIVEN_STANZA REQUEST_CLASS_GIVEN
#include "core/net/RequestClasses.def"
#undef REQUEST_FIXED
#undef REQUEST_GIVEN
#undef REQUEST_WRITTEN
#undef REQUEST_CLASS_FIXED_FILETRANS
#undef REQUEST_CLASS_GIVEN_FILETRANS
#undef REQUEST_CLASS_FIXED_STANZA
#undef REQUEST_CLASS_GIVEN_STANZA

}  // namespace wirelane
