# The messaging library is one deliverable spread over five folders; its sources are
# collected here so that each folder only has to hold code.
#
# The code is compiled once into the object library WirelaneObjects. The shared library
# Wirelane is made from it; tests of internal classes (which the shared library hides)
# link WirelaneObjects instead and so carry their own copy of the code.
file(GLOB_RECURSE WIRELANE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/records/*.cpp
  ${CMAKE_SOURCE_DIR}/core/*.cpp
  ${CMAKE_SOURCE_DIR}/stanza/*.cpp
  ${CMAKE_SOURCE_DIR}/api/*.cpp
  ${CMAKE_SOURCE_DIR}/filetrans/*.cpp)
if(WIRELANE_SOURCES)
  add_library(WirelaneObjects OBJECT ${WIRELANE_SOURCES})
  target_compile_definitions(WirelaneObjects PUBLIC WIRELANE_API=QV_EXPORT)
  set_target_properties(WirelaneObjects PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(WirelaneObjects PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(WirelaneObjects PUBLIC pf_win32 pf_journo pf_heapwell)
  qv_deliverable(Wirelane SHARED
    SOURCES $<TARGET_OBJECTS:WirelaneObjects>
    INCLUDES ${CMAKE_SOURCE_DIR}
    DEPS pf_win32 pf_journo pf_heapwell)
  # Debian libraries of the engine: the stream parser, the JSON readers, the masking log,
  # the socket TLS, the switch request's JSON.
  set(WIRELANE_LIBS EXPAT::EXPAT PkgConfig::JSONCPP PkgConfig::CJSON Boost::regex OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB
      ${CMAKE_DL_LIBS})
  target_link_libraries(WirelaneObjects PUBLIC ${WIRELANE_LIBS})
  target_link_libraries(Wirelane PUBLIC ${WIRELANE_LIBS})
  # An idle engine holds the library's code pages that its load and log-in touched, and the
  # kernel maps a file's code around each fault a 64 KiB window (or a whole large folio) at a
  # time: with the log-in's few hundred functions spread over 3 MB of code it held most of it.
  # The release library puts the functions a load and log-in run (cmake/WirelaneOrder.txt,
  # listed by tools/wirelane-order) first, together. Sanitizer builds keep the plain layout.
  if(NOT QV_SANITIZE AND NOT QV_TSAN)
    find_program(QV_LLD ld.lld)
    if(QV_LLD)
      set(order ${CMAKE_SOURCE_DIR}/cmake/WirelaneOrder.txt)
      target_compile_options(WirelaneObjects PRIVATE -ffunction-sections)
      target_link_options(Wirelane PRIVATE -fuse-ld=lld "LINKER:--symbol-ordering-file=${order}"
                          "LINKER:--no-warn-symbol-ordering")
      set_property(TARGET Wirelane APPEND PROPERTY LINK_DEPENDS ${order})
    endif()
  endif()
  foreach(standin pf_basewell pf_urlatlas pf_wininet pf_iphlpapi)
    if(TARGET ${standin})
      target_link_libraries(WirelaneObjects PUBLIC ${standin})
      target_link_libraries(Wirelane PUBLIC ${standin})
    endif()
  endforeach()
endif()
