// Build step: writes the type library's table into the server as its resource TYPELIB 1.
//   picpaint_typelib <module>
#include <cstdio>

#include "TypeLibrary.h"
#include "win32/resource.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <module>\n", argv[0]);
    return 2;
  }
  const std::string table = qv::com::WriteTypeLibTable(picpaint::PicpaintTypeLibrary());
  if (!qv::resources::AppendToFile(argv[1], {{u"TYPELIB", u"#1", table}})) {
    std::fprintf(stderr, "cannot write the type library into %s\n", argv[1]);
    return 1;
  }
  return 0;
}
