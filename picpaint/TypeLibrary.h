// The table of the type library PicpaintLib, expanded from the interface's method rows. The
// build writes it into the server as its resource TYPELIB 1 (MakeTypeLib.cpp).
#pragma once

#include "com/oleauto.h"

namespace picpaint {
qv::com::TypeLibDescription PicpaintTypeLibrary();
}  // namespace picpaint
