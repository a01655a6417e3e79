/*
 * Builds the in-memory description of the control's type library, which the build step then writes
 * out as a table. The methods are expanded by two local macros from the same row list that
 * IImageOleRender.h supplies, and then numbered. The library ties together an alias, the main
 * interface, an event interface and the class that refers to both interfaces by name.
 */
#include "TypeLibrary.h"

#include "IImageOleRender.h"

namespace picpaint {

namespace {

// The empty u"" literal joins with the stringised name and makes the whole a UTF-16 literal.
#define PICPAINT_TLB_PARAM(direction, type, name, tlbType) \
  qv::com::ParamDescription{u"" #name, qv::com::TypeDescription tlbType, static_cast<USHORT>(direction)}
// The leading 0 is a provisional member id, which Methods() replaces. The trailing comma lets the
// rows follow each other in an initialiser list.
#define PICPAINT_TLB_METHOD(name, help, ...) \
  qv::com::FuncDescription{0, u"" #name, u"" help, {__VA_ARGS__}, qv::com::TypeDescription(VT_HRESULT)},

// The first row gets id 1. Inserting or reordering rows changes the ids that already built clients
// use, so new methods belong at the end.
std::vector<qv::com::FuncDescription> Methods() {
  std::vector<qv::com::FuncDescription> methods = {
      PICPAINT_IMAGEOLERENDER_METHODS(PICPAINT_TLB_METHOD, PICPAINT_TLB_PARAM)};
  // A method's DISPID is its position.
  for (size_t i = 0; i < methods.size(); ++i) methods[i].memid = static_cast<MEMBERID>(i + 1);
  return methods;
}

}  // namespace

qv::com::TypeLibDescription PicpaintTypeLibrary() {
  using namespace qv::com;
  TypeLibDescription library;
  library.libid = LIBID_PicpaintLib;
  library.major = 1;
  library.minor = 0;
  library.name = u"PicpaintLib";
  library.help = u"Picpaint 1.0 Type Library";
  library.imports = {u"stdole2.tlb"};

  // The handle parameter travels as its wire type, a handle-wide integer.
  TypeInfoDescription bitmap;
  bitmap.kind = TKIND_ALIAS;
  bitmap.name = u"wireHBITMAP";
  bitmap.alias = TypeDescription(VT_INT_PTR);

  TypeInfoDescription render;
  render.kind = TKIND_INTERFACE;
  render.guid = IID_IImageOleRender;
  render.name = u"IImageOleRender";
  render.help = u"IImageOleRender Interface";
  render.flags = TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;
  render.base = u"IDispatch";
  render.funcs = Methods();

  TypeInfoDescription events;
  // Describes no methods, yet it has to exist because the class names it as its event source.
  events.kind = TKIND_DISPATCH;
  events.guid = DIID__IImageOleRenderEvents;
  events.name = u"_IImageOleRenderEvents";
  events.help = u"_IImageOleRenderEvents Interface";

  TypeInfoDescription coclass;
  coclass.kind = TKIND_COCLASS;
  coclass.guid = CLSID_ImageOleRender;
  coclass.name = u"ImageOleRender";
  coclass.help = u"ImageOleRender Class";
  coclass.flags = TYPEFLAG_FCANCREATE | TYPEFLAG_FCONTROL;
  // These names have to equal the ones given to the two interfaces above. The source flag marks
  // the interface the control calls on its clients rather than implements.
  coclass.implTypes = {{u"IImageOleRender", IMPLTYPEFLAG_FDEFAULT},
                       {u"_IImageOleRenderEvents", IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}};

  // The list copies the descriptions, so they have to be complete by now.
  library.types = {bitmap, render, events, coclass};
  return library;
}

}  // namespace picpaint

// This file's own macros end with it (a unity build compiles the next file after it).
#undef PICPAINT_TLB_PARAM
#undef PICPAINT_TLB_METHOD
