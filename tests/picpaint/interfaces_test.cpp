// The control's interfaces as a container meets them: every one of its list, one identity,
// balanced references, aggregation, connection points and class information.
#include <gtest/gtest.h>

#include <set>

#include "TestHost.h"
#include "com/olecontrol.h"
#include "win32/textconv.h"

using namespace picpaint_test;

namespace {

// Pairs an interface id with its printable name, so a failing check inside the loops can say which
// interface it was about. The id is kept as a pointer to the global constant, which outlives the
// table.
struct Named {
  const char* name;
  const IID* iid;
};

// In the order the control answers them.
const Named kInterfaces[] = {
    {"IImageOleRender", &IID_IImageOleRender},
    {"IDispatch", &IID_IDispatch},
    {"IViewObjectEx", &IID_IViewObjectEx},
    {"IViewObject2", &IID_IViewObject2},
    {"IViewObject", &IID_IViewObject},
    {"IOleInPlaceObjectWindowless", &IID_IOleInPlaceObjectWindowless},
    {"IOleInPlaceObject", &IID_IOleInPlaceObject},
    {"IOleWindow", &IID_IOleWindow},
    {"IOleInPlaceActiveObject", &IID_IOleInPlaceActiveObject},
    {"IOleControl", &IID_IOleControl},
    {"IOleObject", &IID_IOleObject},
    {"IPersistStreamInit", &IID_IPersistStreamInit},
    {"IPersist", &IID_IPersist},
    {"ISupportErrorInfo", &IID_ISupportErrorInfo},
    {"IConnectionPointContainer", &IID_IConnectionPointContainer},
    {"ISpecifyPropertyPages", &IID_ISpecifyPropertyPages},
    {"IQuickActivate", &IID_IQuickActivate},
    {"IPersistStorage", &IID_IPersistStorage},
    {"IDataObject", &IID_IDataObject},
    {"IProvideClassInfo", &IID_IProvideClassInfo},
    {"IProvideClassInfo2", &IID_IProvideClassInfo2},
};

// Asks for IUnknown and gives the reference back at once. The pointer returned is therefore not
// owned: it serves only for comparing, and only while the caller keeps the object alive. COM
// promises one IUnknown pointer per object, so two interfaces belong together exactly when their
// results here are equal.
IUnknown* Identity(IUnknown* object) {
  IUnknown* identity = nullptr;
  EXPECT_EQ(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  identity->Release();
  return identity;
}

// The control's own count: one AddRef and Release around nothing else.
ULONG Count(IUnknown* object) {
  // Release returns what is left after its decrement, so a count of n goes to n + 1 and back, and
  // n is the answer. The object must already be held by the caller, or this pair would end it.
  object->AddRef();
  return object->Release();
}

// S_OK means nothing holds the server module any more; S_FALSE means a live object or a lock still
// does. The tests below read it before and after a control's life to see that nothing leaked.
HRESULT CanUnload() { return Server::Instance().Get<HRESULT()>("DllCanUnloadNow")(); }

// Queries each of the 21 listed interfaces from the control, and then all 21 again from each
// answer, 441 cross queries in all. COM demands that this works from any starting interface, not
// just from the first one.
TEST(PicpaintInterfaces, EveryInterfaceOfTheListAnswersForOneObject) {
  ControlPtr control;
  IUnknown* identity = Identity(control.control);
  const ULONG before = Count(control.control);
  for (const Named& entry : kInterfaces) {
    SCOPED_TRACE(entry.name);
    IUnknown* answered = nullptr;
    ASSERT_EQ(control->QueryInterface(*entry.iid, reinterpret_cast<void**>(&answered)), S_OK);
    ASSERT_NE(answered, nullptr);
    // A successful query adds exactly one reference, and Count's own pair cancels out, so the
    // difference seen here is the query's alone.
    EXPECT_EQ(Count(control.control), before + 1);
    EXPECT_EQ(Identity(answered), identity);
    // Every interface reaches every other one.
    for (const Named& other : kInterfaces) {
      void* again = nullptr;
      ASSERT_EQ(answered->QueryInterface(*other.iid, &again), S_OK) << other.name;
      // The cast from void* holds because a COM interface starts with the three IUnknown methods,
      // whichever interface was asked for.
      reinterpret_cast<IUnknown*>(again)->Release();
    }
    answered->Release();
    // Back at the starting count only if the 21 inner queries were each balanced too; one
    // reference lost there would show up here under this interface's name.
    EXPECT_EQ(Count(control.control), before);
  }
  const IID unknown = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  // Starts as a non-null value, so that finding nullptr afterwards proves that the failing query
  // cleared it.
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(control->QueryInterface(unknown, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  // IClassFactory belongs to the class object that creates controls, so the control itself must
  // not answer for it.
  EXPECT_EQ(control->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
  // The interface is one the control supports, so E_POINTER can only come from the missing place
  // for the result.
  EXPECT_EQ(control->QueryInterface(IID_IDispatch, nullptr), E_POINTER);
  EXPECT_EQ(Count(control.control), before);
}

// An object that aggregates the control and answers for it.
class Outer final : public IUnknown {
 public:
  // Keeps IUnknown for itself, which makes this object the identity of the whole aggregate, and
  // passes any other id to the control's inner unknown. The reference for a forwarded query still
  // lands here, because the interfaces the control hands out count on the outer object. The inner
  // pointer must be set before anything but IUnknown is asked for.
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_IUnknown) {
      *object = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return inner->QueryInterface(iid, object);
  }
  ULONG AddRef() override { return ++references; }
  // Nothing is deleted at zero, since the tests keep this object on the stack. Only the inner
  // control is released, and its pointer is cleared so that the test can see that this branch ran.
  ULONG Release() override {
    ULONG left = --references;
    if (left == 0) {
      // The aggregate goes, and takes the control with it.
      inner->Release();
      inner = nullptr;
    }
    return left;
  }
  // The control's own unknown, held by one owned reference from CreateInstance until the count
  // above reaches zero.
  IUnknown* inner = nullptr;
  // Starts at one for the test itself, which gives that reference up with an explicit Release.
  ULONG references = 1;
};

// Follows one aggregate from creation to its end. The outer count is the main evidence: 1 after
// creation, 2 with one control interface held, 3 with two, and back to 1 before the last Release.
TEST(PicpaintInterfaces, AggregatedControlDelegatesItsUnknownAndGoesWithTheOuterObject) {
  // A control left over from elsewhere would keep the module busy and make the later unload checks
  // meaningless, so the test stops here if one exists.
  ASSERT_EQ(CanUnload(), S_OK);
  auto* getClassObject = Server::Instance().Get<HRESULT(REFCLSID, REFIID, void**)>("DllGetClassObject");
  IClassFactory* factory = nullptr;
  ASSERT_EQ(getClassObject(CLSID_ImageOleRender, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  Outer outer;
  void* refused = nullptr;
  // An aggregating caller may ask only for IUnknown, as it needs the inner unknown to manage the
  // control's life. Any other id has to be refused, even one the control supports.
  EXPECT_EQ(factory->CreateInstance(&outer, IID_IImageOleRender, &refused), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(refused, nullptr);
  ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)), S_OK);
  factory->Release();
  // The factory is already released, so the busy answer is owed to the new control.
  EXPECT_EQ(CanUnload(), S_FALSE);
  // The control keeps the outer pointer without counting it. A counted one would form a cycle, and
  // the outer object could never reach zero.
  EXPECT_EQ(outer.references, 1u);

  IImageOleRender* render = nullptr;
  ASSERT_EQ(outer.QueryInterface(IID_IImageOleRender, reinterpret_cast<void**>(&render)), S_OK);
  // The control's interfaces count on the outer object and lead back to it.
  EXPECT_EQ(outer.references, 2u);
  IUnknown* identity = nullptr;
  // The query goes in through a control interface and has to come out at the outer object, or a
  // container would see two identities for one aggregate.
  ASSERT_EQ(render->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
  identity->Release();
  IOleObject* ole = nullptr;
  ASSERT_EQ(render->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&ole)), S_OK);
  // Three references: the test's own, render and ole.
  EXPECT_EQ(outer.references, 3u);
  ole->Release();
  // The inner unknown is the control's own: it answers for itself.
  IUnknown* inner = nullptr;
  ASSERT_EQ(outer.inner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
  EXPECT_EQ(inner, outer.inner);
  // Still 2, because the inner unknown does its own counting and does not pass this query on to
  // the outer object.
  EXPECT_EQ(outer.references, 2u);
  inner->Release();

  LONG zoom = 0;
  // Setting and reading back a value shows that an aggregated control does its ordinary work as
  // well.
  EXPECT_EQ(render->SetZoom(1), S_OK);
  EXPECT_EQ(render->GetZoom(&zoom), S_OK);
  EXPECT_EQ(zoom, 1);
  render->Release();
  EXPECT_EQ(outer.references, 1u);
  // Takes the count from 1 to 0, which makes Outer::Release drop the inner unknown. The module
  // becoming unloadable right after proves that the control was really destroyed.
  outer.Release();
  EXPECT_EQ(outer.inner, nullptr);
  EXPECT_EQ(CanUnload(), S_OK);
}

// A sink of either connection point.
class Sink final : public IPropertyNotifySink {
 public:
  // Hands out the same IPropertyNotifySink pointer for all three ids, so one object can be advised
  // on both connection points. A test comparing stored pointers must cast a sink to that same
  // base.
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_IPropertyNotifySink || iid == DIID__IImageOleRenderEvents) {
      *object = static_cast<IPropertyNotifySink*>(this);
      ++references;
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // Supplies the counting behind references. The tests rely on it starting at 1, so a sink that
  // nobody holds reads 1.
  TEST_UNKNOWN
  HRESULT OnChanged(DISPID) override { return S_OK; }
  HRESULT OnRequestEdit(DISPID) override { return S_OK; }
};

// Refuses every interface, IUnknown included, so a connection point that asks it for the sink
// interface it needs gets nothing.
class Stranger final : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  TEST_UNKNOWN
};

// Advises and unadvises one sink on both connection points, then leaves it advised on each, so
// that the control's end has something to let go.
TEST(PicpaintInterfaces, ConnectionPointsHoldTheirSinksUntilUnadvised) {
  Sink sink;
  Stranger stranger;
  {
    // Lives in an inner block while the sinks live outside it, so their counts can still be read
    // after the control is gone.
    ControlPtr control;
    auto* container = As<IConnectionPointContainer>(control.control, IID_IConnectionPointContainer);
    IConnectionPoint* missing = reinterpret_cast<IConnectionPoint*>(1);
    // The control implements IDispatch, but calls no sink through it, so there is no connection
    // point under that id.
    EXPECT_EQ(container->FindConnectionPoint(IID_IDispatch, &missing), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(missing, nullptr);
    for (const IID* iid : {&DIID__IImageOleRenderEvents, &IID_IPropertyNotifySink}) {
      IConnectionPoint* point = nullptr;
      ASSERT_EQ(container->FindConnectionPoint(*iid, &point), S_OK);
      IID served{};
      EXPECT_EQ(point->GetConnectionInterface(&served), S_OK);
      EXPECT_EQ(served, *iid);
      IConnectionPointContainer* back = nullptr;
      ASSERT_EQ(point->GetConnectionPointContainer(&back), S_OK);
      EXPECT_EQ(back, container);
      back->Release();
      DWORD cookie = 0;
      // Is 1 for the first point and 2 for the second, because the first pass leaves the sink
      // advised. That is why the checks below compare with it and not with a fixed number.
      const ULONG before = sink.references;
      // The refusal must not keep a reference either; the stranger's count of 1 at the end of the
      // test covers that.
      EXPECT_EQ(point->Advise(&stranger, &cookie), CONNECT_E_CANNOTCONNECT);
      ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
      EXPECT_NE(cookie, 0u);
      EXPECT_EQ(sink.references, before + 1);
      EXPECT_EQ(point->Unadvise(cookie), S_OK);
      // A cookie is good for one Unadvise. The second attempt must fail without releasing the sink
      // again, which the next line confirms.
      EXPECT_EQ(point->Unadvise(cookie), CONNECT_E_NOCONNECTION);
      EXPECT_EQ(sink.references, before);
      // A sink still advised when the control goes is let go with it.
      ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
      point->Release();
    }
    // The test's own reference plus one left behind on each of the two points.
    EXPECT_EQ(sink.references, 3u);
  }
  EXPECT_EQ(sink.references, 1u);
  EXPECT_EQ(stranger.references, 1u);
}

TEST(PicpaintInterfaces, EnumConnectionPointsListsBothPointsThatFindConnectionPointFinds) {
  ControlPtr control;
  auto* container = As<IConnectionPointContainer>(control.control, IID_IConnectionPointContainer);
  const ULONG before = Count(control.control);
  IEnumConnectionPoints* points = nullptr;
  ASSERT_EQ(container->EnumConnectionPoints(&points), S_OK);
  IConnectionPoint* listed[3]{};
  ULONG fetched = 0;
  // Asking for three when two are left yields both and S_FALSE. For an enumerator that means fewer
  // than requested, not failure, so fetched decides how many entries are valid.
  EXPECT_EQ(points->Next(3, listed, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  std::set<std::u16string> served;
  for (ULONG i = 0; i < fetched; ++i) {
    IID iid{};
    ASSERT_EQ(listed[i]->GetConnectionInterface(&iid), S_OK);
    // Collecting the ids as text in a set makes the check independent of the order in which the
    // points are listed.
    served.insert(qv::com::GuidText(iid));
    IConnectionPoint* found = nullptr;
    ASSERT_EQ(container->FindConnectionPoint(iid, &found), S_OK);
    EXPECT_EQ(found, listed[i]);
    found->Release();
    listed[i]->Release();
  }
  EXPECT_EQ(served, (std::set<std::u16string>{qv::com::GuidText(DIID__IImageOleRenderEvents),
                                               qv::com::GuidText(IID_IPropertyNotifySink)}));
  // One at a time, skipping, and a clone that goes on from where the original stands.
  EXPECT_EQ(points->Reset(), S_OK);
  EXPECT_EQ(points->Skip(1), S_OK);
  IEnumConnectionPoints* clone = nullptr;
  ASSERT_EQ(points->Clone(&clone), S_OK);
  // The clone begins at position 1, with one entry left: this call takes it and the next finds
  // none. COM allows a null count only when a single element is requested.
  EXPECT_EQ(clone->Next(1, listed, nullptr), S_OK);
  listed[0]->Release();
  EXPECT_EQ(clone->Next(1, listed, nullptr), S_FALSE);
  // The original still stands at position 1, unmoved by the clone's reading, so skipping two
  // passes the end.
  EXPECT_EQ(points->Skip(2), S_FALSE);
  clone->Release();
  // The enumerator keeps the control alive until it goes.
  EXPECT_GT(Count(control.control), before);
  points->Release();
  EXPECT_EQ(Count(control.control), before);
  EXPECT_EQ(container->EnumConnectionPoints(nullptr), E_POINTER);
}

// Checks what an enumeration owns: its entries, the references in them, and nothing that changes
// in the connection point later.
TEST(PicpaintInterfaces, EnumConnectionsListsTheSinksOfEachPoint) {
  Sink first, second;
  {
    ControlPtr control;
    auto* container = As<IConnectionPointContainer>(control.control, IID_IConnectionPointContainer);
    for (const IID* iid : {&DIID__IImageOleRenderEvents, &IID_IPropertyNotifySink}) {
      IConnectionPoint* point = nullptr;
      ASSERT_EQ(container->FindConnectionPoint(*iid, &point), S_OK);
      IEnumConnections* empty = nullptr;
      ASSERT_EQ(point->EnumConnections(&empty), S_OK);
      CONNECTDATA one{};
      // A point without sinks still gives a working enumerator, just an empty one. This holds in
      // the second pass too, as each point keeps its own list.
      EXPECT_EQ(empty->Next(1, &one, nullptr), S_FALSE);
      empty->Release();

      DWORD cookies[2]{};
      ASSERT_EQ(point->Advise(&first, &cookies[0]), S_OK);
      ASSERT_EQ(point->Advise(&second, &cookies[1]), S_OK);
      IEnumConnections* before = nullptr;
      ASSERT_EQ(point->EnumConnections(&before), S_OK);
      CONNECTDATA listed[3]{};
      ULONG fetched = 0;
      EXPECT_EQ(before->Next(3, listed, &fetched), S_FALSE);
      ASSERT_EQ(fetched, 2u);
      std::set<std::pair<DWORD, IUnknown*>> seen;
      for (ULONG i = 0; i < fetched; ++i) {
        seen.insert({listed[i].dwCookie, listed[i].pUnk});
        // Next adds a reference to each pUnk it returns, and the caller has to give it back.
        listed[i].pUnk->Release();
      }
      EXPECT_EQ(seen, (std::set<std::pair<DWORD, IUnknown*>>{{cookies[0], static_cast<IPropertyNotifySink*>(&first)},
                                                             {cookies[1], static_cast<IPropertyNotifySink*>(&second)}}));
      // An enumeration is a snapshot: it still lists a sink unadvised after it was made,
      // and holds that sink until the enumeration goes.
      EXPECT_EQ(point->Unadvise(cookies[0]), S_OK);
      // One reference is the test's own and one the snapshot's; the third, held by the point, went
      // with Unadvise.
      EXPECT_EQ(first.references, 2u);
      EXPECT_EQ(before->Reset(), S_OK);
      // Skipping two succeeds only because the snapshot still has both entries, although the point
      // now has one.
      EXPECT_EQ(before->Skip(2), S_OK);
      before->Release();
      EXPECT_EQ(first.references, 1u);
      IEnumConnections* after = nullptr;
      ASSERT_EQ(point->EnumConnections(&after), S_OK);
      EXPECT_EQ(after->Next(3, listed, &fetched), S_FALSE);
      ASSERT_EQ(fetched, 1u);
      EXPECT_EQ(listed[0].dwCookie, cookies[1]);
      listed[0].pUnk->Release();
      after->Release();
      point->Release();
    }
    // The second sink is never unadvised, so each point still holds it beside the test's own
    // reference.
    EXPECT_EQ(second.references, 3u);
  }
  EXPECT_EQ(first.references, 1u);
  EXPECT_EQ(second.references, 1u);
}

TEST(PicpaintInterfaces, ClassInformationAndStandardAnswers) {
  Sink sink;  // outlives the control, which holds it
  ControlPtr control;
  auto* classInfo = As<IProvideClassInfo2>(control.control, IID_IProvideClassInfo2);
  GUID source{};
  EXPECT_EQ(classInfo->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source), S_OK);
  EXPECT_EQ(source, DIID__IImageOleRenderEvents);
  EXPECT_EQ(classInfo->GetGUID(7, &source), E_INVALIDARG);
  ITypeInfo* coclass = nullptr;
  ASSERT_EQ(classInfo->GetClassInfo(&coclass), S_OK);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(coclass->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->typekind, TKIND_COCLASS);
  EXPECT_EQ(attr->guid, CLSID_ImageOleRender);
  // Compared whole, so an additional flag such as hidden would fail as well.
  EXPECT_EQ(attr->wTypeFlags, TYPEFLAG_FCANCREATE | TYPEFLAG_FCONTROL);
  EXPECT_EQ(attr->cImplTypes, 2);
  coclass->ReleaseTypeAttr(attr);
  INT flags = 0;
  // Index 1 is the second of the two interfaces counted above, and its flags mark it as the
  // default source of events.
  ASSERT_EQ(coclass->GetImplTypeFlags(1, &flags), S_OK);
  EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE);
  BSTR name = nullptr, help = nullptr;
  ASSERT_EQ(coclass->GetDocumentation(MEMBERID_NIL, &name, &help, nullptr, nullptr), S_OK);
  EXPECT_EQ(std::u16string(qv::WideView(name)), u"ImageOleRender");
  EXPECT_EQ(std::u16string(qv::WideView(help)), u"ImageOleRender Class");
  SysFreeString(name);
  SysFreeString(help);
  coclass->Release();

  auto* errors = As<ISupportErrorInfo>(control.control, IID_ISupportErrorInfo);
  EXPECT_EQ(errors->InterfaceSupportsErrorInfo(IID_IImageOleRender), S_OK);
  // S_FALSE is a plain no: only the control's own interface promises rich error information.
  EXPECT_EQ(errors->InterfaceSupportsErrorInfo(IID_IOleObject), S_FALSE);
  // Filled with junk first, so the zero count and null pointer below must have been written by
  // GetPages.
  CAUUID pages{5, reinterpret_cast<GUID*>(1)};
  EXPECT_EQ(As<ISpecifyPropertyPages>(control.control, IID_ISpecifyPropertyPages)->GetPages(&pages), S_OK);
  EXPECT_EQ(pages.cElems, 0u);
  EXPECT_EQ(pages.pElems, nullptr);
  HWND window = reinterpret_cast<HWND>(1);
  // The control has not been activated and has no window, so the call fails and clears the handle.
  EXPECT_EQ(As<IOleWindow>(control.control, IID_IOleWindow)->GetWindow(&window), E_UNEXPECTED);
  EXPECT_EQ(window, nullptr);

  // Quick activation sizes through the same extent as the OLE object, and reports the
  // control's misc status.
  auto* quick = As<IQuickActivate>(control.control, IID_IQuickActivate);
  SIZEL size{1000, 500};
  EXPECT_EQ(quick->SetContentExtent(&size), S_OK);
  SIZEL extent{};
  EXPECT_EQ(control.Ole()->GetExtent(DVASPECT_CONTENT, &extent), S_OK);
  EXPECT_EQ(As<IViewObject2>(control.control, IID_IViewObject2)->GetExtent(DVASPECT_CONTENT, -1, nullptr, &extent),
            S_OK);
  EXPECT_EQ(extent.cx, 1000);
  EXPECT_EQ(extent.cy, 500);
  // No client site and no advise sink are given; the one sink serves for both property
  // notifications and events.
  QACONTAINER container{sizeof(QACONTAINER), nullptr, nullptr, &sink, &sink};
  QACONTROL answer{};
  EXPECT_EQ(quick->QuickActivate(&container, &answer), S_OK);
  // The same number is registered under the class's MiscStatus\1 key, as the registration tests
  // check, so the two have to change together.
  EXPECT_EQ(answer.dwMiscStatus, 131473u);
  EXPECT_NE(answer.dwEventCookie, 0u);
  EXPECT_NE(answer.dwPropNotifyCookie, 0u);
  // The test's own reference plus one for each of the two connections that quick activation made.
  EXPECT_EQ(sink.references, 3u);

  auto* view = As<IViewObjectEx>(control.control, IID_IViewObjectEx);
  RECT bounds{10, 10, 20, 20};
  DWORD hit = 99;
  EXPECT_EQ(view->QueryHitPoint(DVASPECT_CONTENT, &bounds, POINT{15, 19}, 0, &hit), S_OK);
  EXPECT_EQ(hit, HITRESULT_HIT);
  // The rectangle runs from 10 up to but not including 20. A point at y = 19 was inside, while x =
  // 20 lies on the right edge and is outside.
  EXPECT_EQ(view->QueryHitPoint(DVASPECT_CONTENT, &bounds, POINT{20, 15}, 0, &hit), S_OK);
  EXPECT_EQ(hit, HITRESULT_OUTSIDE);
  // Shares only the pixel at (19, 19) with the bounds, and that is enough for a hit.
  RECT touching{19, 19, 40, 40};
  EXPECT_EQ(view->QueryHitRect(DVASPECT_CONTENT, &bounds, &touching, 0, &hit), S_OK);
  EXPECT_EQ(hit, HITRESULT_HIT);
}

}  // namespace
