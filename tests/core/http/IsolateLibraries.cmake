# Copies the libraries of the build folder FROM into TO, except the side libraries the
# bindings load by name, so that a program in TO finds those only through its
# application folder. Run with cmake -DFROM=... -DTO=... -P IsolateLibraries.cmake.
file(MAKE_DIRECTORY ${TO})
file(GLOB libraries "${FROM}/*.so")
foreach(library ${libraries})
  get_filename_component(name ${library} NAME)
  if(NOT name MATCHES "^lib(Option|Cratepack|Metrix)\\.so$")
    file(COPY_FILE ${library} ${TO}/${name} ONLY_IF_DIFFERENT)
  endif()
endforeach()
