# The messaging library is one deliverable spread over five folders, its layers, lowest
# first: records < core < filetrans < stanza < api. Each layer is compiled once into an object
# library of its own (WirelaneRecords, WirelaneCore, WirelaneFiletrans, WirelaneStanza,
# WirelaneApi); the shared library Wirelane is made from all of them. Tests of internal
# classes (which the shared library hides) link WirelaneObjects, which carries every layer's
# objects, and so carry their own copy of the code.
#
# The build refuses a layer that calls into one above it: for each layer a program is linked
# from that layer's objects and those below it only (wirelane_layer_<layer>, built by
# default), and a symbol defined only above leaves it unresolved. What a lower layer needs
# from above is registered by the upper layer when the library loads.
set(WIRELANE_LAYERS records core filetrans stanza api)
set(WIRELANE_LAYER_TARGETS)
foreach(layer ${WIRELANE_LAYERS})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${layer}/*.cpp)
  if(NOT sources)
    continue()
  endif()
  string(SUBSTRING ${layer} 0 1 first)
  string(SUBSTRING ${layer} 1 -1 rest)
  string(TOUPPER ${first} first)
  set(target Wirelane${first}${rest})
  add_library(${target} OBJECT ${sources})
  list(APPEND WIRELANE_LAYER_TARGETS ${target})
endforeach()

if(WIRELANE_LAYER_TARGETS)
  # What every layer's compile and every link of its objects needs: the include root, the
  # export macro, the stand-ins and the Debian libraries of the engine.
  add_library(WirelaneUsage INTERFACE)
  target_compile_definitions(WirelaneUsage INTERFACE WIRELANE_API=QV_EXPORT)
  target_include_directories(WirelaneUsage INTERFACE ${CMAKE_SOURCE_DIR})
  # The stream parser, the JSON readers, the masking log, the socket TLS, the switch
  # request's JSON.
  target_link_libraries(WirelaneUsage INTERFACE pf_win32 pf_journo pf_heapwell
    EXPAT::EXPAT PkgConfig::JSONCPP PkgConfig::CJSON Boost::regex OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB
    ${CMAKE_DL_LIBS})
  foreach(standin pf_basewell pf_urlatlas pf_wininet pf_iphlpapi)
    if(TARGET ${standin})
      target_link_libraries(WirelaneUsage INTERFACE ${standin})
    endif()
  endforeach()

  set(WIRELANE_OBJECTS)
  foreach(target ${WIRELANE_LAYER_TARGETS})
    set_target_properties(${target} PROPERTIES
      CXX_VISIBILITY_PRESET hidden
      C_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON)
    target_link_libraries(${target} PUBLIC WirelaneUsage)
    list(APPEND WIRELANE_OBJECTS $<TARGET_OBJECTS:${target}>)
  endforeach()
  qv_unity(${WIRELANE_LAYER_TARGETS})
  # The files Webhall takes from the lower layers' archive (below) stay an object each: a
  # batch would bring the rest of its files, and their static initializers, into Webhall.
  foreach(file core/dispatch/StanzaId.cpp core/http/EngineSettings.cpp core/http/HttpClient.cpp
               core/http/SideLibraries.cpp core/kit/KitMemory.cpp core/readers/ExtensionReaders.cpp
               core/readers/MessageParts.cpp core/readers/ReaderText.cpp core/util/FontText.cpp
               core/util/NumberText.cpp core/util/TextFit.cpp core/util/XmlEncode.cpp core/xml/XMLParse.cpp
               core/xml/XmlNode.cpp core/xml/XmlPool.cpp records/types/MessageParts.cpp
               records/types/ImageDecode.cpp)
    set_source_files_properties(${CMAKE_SOURCE_DIR}/${file} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
  # The kernel's own TCP header, whose socket counts the C library's header lacks, cannot
  # share a batch with a file that includes the C library's.
  set_source_files_properties(${CMAKE_SOURCE_DIR}/core/tcp/SocketAcks.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

  # Every layer's objects, whole: the readers and steps an upper layer registers from static
  # initializers stay in (an archive would drop an object nothing names).
  add_library(WirelaneObjects INTERFACE)
  target_link_libraries(WirelaneObjects INTERFACE WirelaneUsage)
  target_sources(WirelaneObjects INTERFACE ${WIRELANE_OBJECTS})

  # The two lowest layers as an archive, for a library above the engine that uses a few of
  # their parts (Webhall: the XML parser, the message-part readers, the WinInet client): the
  # linker takes only the objects it names, so the library links them instead of compiling
  # the engine's sources into itself.
  add_library(WirelaneLowerLayers STATIC $<TARGET_OBJECTS:WirelaneRecords> $<TARGET_OBJECTS:WirelaneCore>)
  target_link_libraries(WirelaneLowerLayers PUBLIC WirelaneUsage)

  # The same objects in the order they had as one object library (by folder name), which the
  # sanitizer and debug builds lay out as given.
  set(WIRELANE_LINK_ORDER)
  foreach(layer api core filetrans records stanza)
    string(SUBSTRING ${layer} 0 1 first)
    string(SUBSTRING ${layer} 1 -1 rest)
    string(TOUPPER ${first} first)
    if(TARGET Wirelane${first}${rest})
      list(APPEND WIRELANE_LINK_ORDER $<TARGET_OBJECTS:Wirelane${first}${rest}>)
    endif()
  endforeach()
  # GCC makes the function-local statics of inline functions (the standard library's among
  # them) unique symbols, and the loader never unloads a library that defines one: the main
  # client's unload after a close would leave every copy mapped. Plain weak symbols instead.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    foreach(target ${WIRELANE_LAYER_TARGETS})
      target_compile_options(${target} PRIVATE -fno-gnu-unique)
    endforeach()
  endif()
  qv_deliverable(Wirelane SHARED
    SOURCES ${WIRELANE_LINK_ORDER}
    INCLUDES ${CMAKE_SOURCE_DIR}
    DEPS WirelaneUsage)
  # An idle engine holds the library's code pages that its load and log-in touched, and the
  # kernel maps a file's code around each fault a 64 KiB window (or a whole large folio) at a
  # time: with the log-in's few hundred functions spread over 3 MB of code it held most of it.
  # The release library puts the functions a load and log-in run (cmake/WirelaneOrder.txt,
  # listed by tools/wirelane-order) first, together. Sanitizer builds keep the plain layout.
  if(NOT QV_SANITIZE AND NOT QV_TSAN)
    find_program(QV_LLD ld.lld)
    if(QV_LLD)
      set(order ${CMAKE_SOURCE_DIR}/cmake/WirelaneOrder.txt)
      foreach(target ${WIRELANE_LAYER_TARGETS})
        target_compile_options(${target} PRIVATE -ffunction-sections)
      endforeach()
      target_link_options(Wirelane PRIVATE -fuse-ld=lld "LINKER:--symbol-ordering-file=${order}"
                          "LINKER:--no-warn-symbol-ordering")
      set_property(TARGET Wirelane APPEND PROPERTY LINK_DEPENDS ${order})
    endif()
  endif()

  # One program per layer, linked from that layer's objects and the layers below it; a
  # program links every object it is given whole, so any symbol the layer takes from above is
  # an unresolved reference and the build stops there. The lowest two make a test program of
  # their own (tests/core/alone); the others only have to link.
  set(below)
  foreach(target ${WIRELANE_LAYER_TARGETS})
    list(APPEND below $<TARGET_OBJECTS:${target}>)
    string(REPLACE "Wirelane" "" name ${target})
    string(TOLOWER ${name} name)
    add_executable(wirelane_layer_${name} ${CMAKE_SOURCE_DIR}/cmake/LayerLink.cpp ${below})
    target_link_libraries(wirelane_layer_${name} PRIVATE WirelaneUsage)
    set(WIRELANE_OBJECTS_UP_TO_${name} ${below})
  endforeach()
endif()
