/*
 * Turns XML resources into trees of controls inside real windows and records paints and message
 * boxes instead of showing them. SHostWnd::Create parses a layout, builds the tree, then creates
 * the window, whose messages WindowProc routes back to the host. SApplication::Run pumps those
 * messages and gives animation frames in between. An SApplication must exist before Create,
 * because its constructor registers the window class and its factories and skins are looked up
 * through the global pointer.
 */
#include "soui/soui.h"

#include <pugixml.hpp>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "win32/resource.h"
#include "win32/textconv.h"


namespace SOUI {

namespace {

// The application constructed last, not owned. It may be null, in which case controls, skins and
// captions fall back to built-in defaults.
SApplication* application = nullptr;

// Guards both the log and the queue of answers.
std::mutex boxLock;
std::vector<MessageBoxCall> boxLog;
std::deque<int> boxAnswers;

// Guards the set of hosts, which a host enters when Create succeeds and leaves in its destructor.
// Destroying the window alone does not remove it.
std::mutex hostsLock;
std::set<SHostWnd*> hosts;

std::u16string Wide(const char* text) { return qv::Utf8ToUtf16(text ? text : ""); }

// A registered class goes first and can therefore replace a built-in tag such as "tabctrl". An
// unknown tag becomes a plain SWindow, so it does not make the layout fail.
std::unique_ptr<SWindow> MakeControl(const std::u16string& cls) {
  if (application)
    if (auto made = application->CreateByClass(cls)) return made;
  if (cls == u"tabctrl") return std::make_unique<STabCtrl>();
  if (cls == u"progress") return std::make_unique<SProgress>();
  return std::make_unique<SWindow>();
}

}  // namespace

// Gives an empty string when the resource is missing. The length comes from SizeofResource,
// because resource data carries no terminating NUL of its own.
std::string LoadResourceText(const std::u16string& type, const std::u16string& name) {
  HRSRC found = FindResourceW(nullptr, name.c_str(), type.c_str());
  if (!found) return {};
  HGLOBAL data = LoadResource(nullptr, found);
  const char* bytes = static_cast<const char*>(LockResource(data));
  return bytes ? std::string(bytes, SizeofResource(nullptr, found)) : std::string();
}

// Translations.

bool STranslator::Load(const std::string& xml) {
  pugi::xml_document document;
  if (!document.load_buffer(xml.data(), xml.size())) return false;
  pugi::xml_node language = document.child("language");
  if (!language) return false;
  // Cleared only after the new text has parsed, so a failed load keeps the former translations.
  contexts_.clear();
  for (pugi::xml_node context : language.children("context")) {
    // A context without a name attribute lands under the empty key, which is where Translate falls
    // back to. Contexts of the same name are merged, and a later message with the same source
    // wins.
    auto& texts = contexts_[Wide(context.attribute("name").value())];
    for (pugi::xml_node message : context.children("message"))
      texts[Wide(message.child_value("source"))] = Wide(message.child_value("translation"));
  }
  return true;
}

std::u16string STranslator::Translate(const std::u16string& key, const std::u16string& context) const {
  auto named = contexts_.find(context);
  if (named == contexts_.end()) return key;
  // An entry with an empty translation counts as found, so it gives empty text and not the key.
  if (auto it = named->second.find(key); it != named->second.end()) return it->second;
  if (auto unnamed = contexts_.find(u""); unnamed != contexts_.end())
    if (auto it = unnamed->second.find(key); it != unnamed->second.end()) return it->second;
  return key;
}

// Controls.

void SWindow::SetAttribute(const std::u16string& name, const std::u16string& value) {
  attributes_[name] = value;
  Invalidate();
}

std::u16string SWindow::GetAttribute(const std::u16string& name) const {
  auto it = attributes_.find(name);
  return it == attributes_.end() ? std::u16string() : it->second;
}

// A control shows unless it or a parent has visible="0"; a missing attribute counts as visible.
// With page 1 of a tab control selected, page 0 and everything inside it report false, whatever
// their own attributes say.
bool SWindow::IsVisible() const {
  for (const SWindow* at = this; at; at = at->parent_) {
    if (at->GetAttribute(u"visible") == u"0") return false;
    // Only the selected page of a tab control shows.
    if (auto* tab = dynamic_cast<const STabCtrl*>(at->parent_)) {
      const auto& pages = tab->Children();
      if (tab->GetCurSel() < 0 || static_cast<size_t>(tab->GetCurSel()) >= pages.size() ||
          pages[static_cast<size_t>(tab->GetCurSel())].get() != at)
        return false;
    }
  }
  return true;
}

// Writes the attribute directly and not through the virtual SetAttribute, so an override there
// does not see the change, and update=false leaves the repaint count alone. EnableWindow works the
// same way.
void SWindow::SetVisible(bool visible, bool update) {
  attributes_[u"visible"] = visible ? u"1" : u"0";
  if (update) Invalidate();
}

void SWindow::EnableWindow(bool enable, bool update) {
  attributes_[u"enable"] = enable ? u"1" : u"0";
  if (update) Invalidate();
}

void SWindow::SetFocus() {
  if (host_) host_->focused_ = this;
}

// Searches depth first in layout order and gives the first match, so of two controls with one name
// the earlier is found. The control itself is not considered.
SWindow* SWindow::FindChildByName(const std::u16string& name) {
  for (auto& child : children_) {
    if (child->name_ == name) return child.get();
    if (SWindow* found = child->FindChildByName(name)) return found;
  }
  return nullptr;
}

void SWindow::OnPaint() {
  const std::u16string skin = GetAttribute(u"skin");
  if (!skin.empty() && host_) {
    const int alpha = application ? application->SkinAlpha(skin) : 255;
    // An unknown skin (-1) is logged as fully opaque, 255, while a defined alpha of 0 stays 0.
    host_->paintLog_.push_back({name_, skin, alpha < 0 ? 255 : alpha});
  }
}

// A page out of range is refused and the current one stays. Selecting the current page again
// succeeds and counts as a repaint.
bool STabCtrl::SetCurSel(int page) {
  if (page < 0 || static_cast<size_t>(page) >= Children().size()) return false;
  current_ = page;
  Invalidate();
  return true;
}

// Looks at direct children only, since those are the pages; a control of that name inside a page
// is not matched.
bool STabCtrl::SetCurSel(const std::u16string& pageName) {
  for (size_t i = 0; i < Children().size(); ++i)
    if (Children()[i]->GetName() == pageName) return SetCurSel(static_cast<int>(i));
  return false;
}

void SProgress::SetValue(int value) {
  value_ = value;
  Invalidate();
}

// Host windows.

namespace {

// Makes one control without its children and sets its attributes aside in layout order. The raw
// pointer put in the list stays valid when the owning pointer is moved into the parent later.
std::unique_ptr<SWindow> Build(pugi::xml_node node, SWindow* parent, SHostWnd* host,
                               std::vector<std::pair<SWindow*, std::vector<std::pair<std::u16string, std::u16string>>>>& attributes) {
  (void)parent;
  (void)host;
  auto control = MakeControl(Wide(node.name()));
  std::vector<std::pair<std::u16string, std::u16string>> own;
  for (pugi::xml_attribute attribute : node.attributes())
    own.emplace_back(Wide(attribute.name()), Wide(attribute.value()));
  attributes.emplace_back(control.get(), std::move(own));
  return control;
}

}  // namespace

SHostWnd::SHostWnd(const std::u16string& layout) : layout_(layout) {}

// The window's link to the host is cut before the window is destroyed, so its last messages go to
// DefWindowProcW and not to an object half torn down. Deleting an application host this way
// therefore posts no quit message; DestroyWindow does.
SHostWnd::~SHostWnd() {
  {
    std::lock_guard<std::mutex> lock(hostsLock);
    hosts.erase(this);
  }
  if (m_hWnd && IsWindow(m_hWnd)) {
    SetWindowLongPtrW(m_hWnd, GWLP_USERDATA, 0);
    ::DestroyWindow(m_hWnd);
  }
}

HWND SHostWnd::Create(HWND parent) {
  // "LAYOUT:XML_MAINWND" splits into type "LAYOUT" and name "XML_MAINWND". Without a colon the
  // whole text is the name and the type is "LAYOUT".
  const size_t colon = layout_.find(u':');
  const std::u16string type = colon == std::u16string::npos ? u"LAYOUT" : layout_.substr(0, colon);
  const std::u16string name = colon == std::u16string::npos ? layout_ : layout_.substr(colon + 1);
  const std::string xml = LoadResourceText(type, name);
  pugi::xml_document document;
  // Up to the check of the top element nothing in the host has changed, so a missing or broken
  // layout leaves it as it was.
  if (xml.empty() || !document.load_buffer(xml.data(), xml.size())) return nullptr;
  pugi::xml_node top = document.child("SOUI");
  if (!top) return nullptr;
  title_ = Wide(top.attribute("title").value());
  width_ = top.attribute("width").as_int();
  height_ = top.attribute("height").as_int();
  minSize_ = Wide(top.attribute("minsize").value());
  appWindow_ = top.attribute("appWnd").as_int() != 0;

  root_ = std::make_unique<SWindow>();
  root_->class_ = u"root";
  root_->host_ = this;
  // Attributes are applied after the whole tree stands, as a control may look at its
  // parents when an attribute is set.
  std::vector<std::pair<SWindow*, std::vector<std::pair<std::u16string, std::u16string>>>> pending;
  std::function<void(pugi::xml_node, SWindow*)> add = [&](pugi::xml_node node, SWindow* into) {
    for (pugi::xml_node child : node.children()) {
      // Skips text and comments between the elements, which pugixml can also list as children.
      if (child.type() != pugi::node_element) continue;
      auto control = Build(child, into, this, pending);
      control->class_ = Wide(child.name());
      control->name_ = Wide(child.attribute("name").value());
      control->parent_ = into;
      control->host_ = this;
      // Taken before the move, which leaves the owning pointer null; the recursion still needs the
      // control as parent.
      SWindow* raw = control.get();
      into->children_.push_back(std::move(control));
      add(child, raw);
    }
  };
  add(top.child("root"), root_.get());
  for (auto& [control, list] : pending) {
    for (auto& [key, value] : list) {
      // The name already sits in name_, so GetAttribute(u"name") does not find it.
      if (key == u"name") continue;
      control->SetAttribute(key, value);
      // The pages exist by now, so the selection can be checked against them: curSel="1" picks the
      // second page, and a number out of range leaves page 0.
      if (auto* tab = dynamic_cast<STabCtrl*>(control); tab && key == u"curSel") tab->SetCurSel(std::stoi(qv::Utf16ToUtf8(value)));
    }
    // Setting attributes counted as repaints; a fresh control starts from zero.
    control->repaints_ = 0;
  }

  // Passing this lets WindowProc tie the window to its host at WM_NCCREATE. Messages handled while
  // the call runs still see m_hWnd as it was before, since it is assigned on return.
  m_hWnd = CreateWindowExW(0, application ? application->Name().c_str() : u"SOUIHOST", title_.c_str(), WS_POPUP, 0,
                           0, width_, height_, parent, nullptr, nullptr, this);
  if (!m_hWnd) return nullptr;
  std::lock_guard<std::mutex> lock(hostsLock);
  hosts.insert(this);
  return m_hWnd;
}

LRESULT CALLBACK SHostWnd::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    return TRUE;
  }
  auto* host = reinterpret_cast<SHostWnd*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  // No host is tied to the window before WM_NCCREATE, nor after the host's destructor has cleared
  // the pointer.
  if (!host) return DefWindowProcW(window, message, wParam, lParam);
  LRESULT result = 0;
  // The derived class sees a message first, and TRUE ends the handling. An override that answers
  // TRUE to WM_DESTROY thereby also stops the quit message of an application window.
  if (host->ProcessWindowMessage(window, message, wParam, lParam, result)) return result;
  // The system uses the low four bits of the command itself, so they are masked off: 0xF022 still
  // counts as SC_MINIMIZE, 0xF020.
  if (message == WM_SYSCOMMAND && (wParam & 0xFFF0) == SC_MINIMIZE) {
    host->minimized_ = true;
    return 0;
  }
  if (message == WM_SYSCOMMAND && (wParam & 0xFFF0) == SC_CLOSE) {
    host->DestroyWindow();
    return 0;
  }
  if (message == WM_CLOSE) {
    host->DestroyWindow();
    return 0;
  }
  if (message == WM_DESTROY) {
    host->shown_ = false;
    // Ends SApplication::Run with code 0, but only for layouts with a nonzero appWnd; closing
    // another host leaves the loop running.
    if (host->appWindow_) PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

BOOL SHostWnd::ProcessWindowMessage(HWND, UINT, WPARAM, LPARAM, LRESULT&) { return FALSE; }

SWindow* SHostWnd::FindChildByName(const std::u16string& name) { return root_ ? root_->FindChildByName(name) : nullptr; }

void SHostWnd::ShowWindow(int command) { shown_ = command != 0; }

void SHostWnd::DestroyWindow() {
  // Safe to repeat, as a handle whose window is gone fails IsWindow. The controls outlive the
  // window and can still be read.
  if (m_hWnd && IsWindow(m_hWnd)) ::DestroyWindow(m_hWnd);
}

// A handler is kept once, however often it registers. The host does not own it, so it must
// unregister before it is destroyed.
void SHostWnd::RegisterTimelineHandler(ITimelineHandler* handler) {
  if (std::find(timeline_.begin(), timeline_.end(), handler) == timeline_.end()) timeline_.push_back(handler);
}

void SHostWnd::UnregisterTimelineHandler(ITimelineHandler* handler) {
  timeline_.erase(std::remove(timeline_.begin(), timeline_.end(), handler), timeline_.end());
}

void SHostWnd::RunAnimationFrame() {
  // Handlers may register and unregister during a frame, so the loop walks a copy and checks the
  // real list before each call. If A and B are registered and A removes B, B is skipped; one added
  // by A waits for the next frame.
  const std::vector<ITimelineHandler*> handlers = timeline_;
  for (ITimelineHandler* handler : handlers)
    if (std::find(timeline_.begin(), timeline_.end(), handler) != timeline_.end()) handler->OnNextFrame();
}

// Starts a new log each time and lists parents before their children. A hidden control ends its
// branch, so nothing below it is drawn.
void SHostWnd::Paint() {
  paintLog_.clear();
  std::function<void(SWindow*)> paint = [&](SWindow* control) {
    if (!control->IsVisible()) return;
    control->OnPaint();
    for (auto& child : control->children_) paint(child.get());
  };
  if (root_) paint(root_.get());
}

bool SHostWnd::Click(const std::u16string& name) {
  SWindow* control = FindChildByName(name);
  // Visibility takes the parents into account, but the disabled check looks at the control's own
  // attribute alone.
  if (!control || control->IsDisabled() || !control->IsVisible()) return false;
  // A check box turns over before its event, as the toolkit does.
  if (control->GetClassName() == u"check") control->SetCheck(!control->IsChecked());
  // Called directly, not through the message queue, so the handler has finished when Click
  // returns. Its answer is dropped: true means the click was delivered, not that it was handled.
  OnCommand(control);
  return true;
}

// The application.

SApplication::SApplication(const std::u16string& name, HINSTANCE instance) : name_(name) {
  application = this;
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = &SHostWnd::WindowProc;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = name_.c_str();
  RegisterClassExW(&windowClass);
}

SApplication::~SApplication() {
  UnregisterClassW(name_.c_str(), nullptr);
  // A newer application may have taken the place meanwhile; its pointer must survive the end of
  // the older one.
  if (application == this) application = nullptr;
}

SApplication* SApplication::Get() { return application; }

// Affects controls built from now on, so it belongs before SHostWnd::Create. A second factory for
// the same name replaces the first.
void SApplication::RegisterWindowClass(const std::u16string& className, WindowFactory factory) {
  classes_[className] = std::move(factory);
}

std::unique_ptr<SWindow> SApplication::CreateByClass(const std::u16string& className) const {
  auto it = classes_.find(className);
  return it == classes_.end() ? nullptr : it->second();
}

// On failure the former skins stay. A skin without alpha counts as opaque (255), and a file
// without skins empties the table and still succeeds.
bool SApplication::Init(const std::u16string& uidefName) {
  const std::string xml = LoadResourceText(u"UIDEF", uidefName);
  pugi::xml_document document;
  if (xml.empty() || !document.load_buffer(xml.data(), xml.size())) return false;
  skins_.clear();
  for (pugi::xml_node skin : document.child("uidef").children("skin"))
    skins_[Wide(skin.attribute("name").value())] = skin.attribute("alpha").as_int(255);
  return true;
}

int SApplication::SkinAlpha(const std::u16string& skin) const {
  auto it = skins_.find(skin);
  return it == skins_.end() ? -1 : it->second;
}

std::u16string SApplication::Translate(const std::u16string& key, const std::u16string& context) const {
  return translator_.Empty() ? key : translator_.Translate(key, context);
}

int SApplication::Run(HWND) {
  MSG message;
  for (;;) {
    // The queue is drained before a frame runs. WM_QUIT returns at once, without another frame.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) return static_cast<int>(message.wParam);
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    std::vector<SHostWnd*> live;
    {
      std::lock_guard<std::mutex> lock(hostsLock);
      // Frames run on a copy after the lock is released, since a handler that creates a host needs
      // the same lock.
      live.assign(hosts.begin(), hosts.end());
    }
    for (SHostWnd* host : live)
      if (host->HasTimelineHandlers()) host->RunAnimationFrame();
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
}

// Message boxes.

int SMessageBox(HWND owner, const std::u16string& text, const std::u16string& caption, UINT type) {
  MessageBoxCall call{owner, text, caption, type, {}};
  const std::vector<std::u16string> keys =
      (type & 0xF) == MB_OKCANCEL ? std::vector<std::u16string>{u"ok", u"cancel"} : std::vector<std::u16string>{u"ok"};
  for (const auto& key : keys) call.buttons.push_back(application ? application->Translate(key, u"messagebox") : key);
  std::lock_guard<std::mutex> lock(boxLock);
  boxLog.push_back(std::move(call));
  if (boxAnswers.empty()) return IDOK;
  const int answer = boxAnswers.front();
  boxAnswers.pop_front();
  return answer;
}

std::vector<MessageBoxCall> TakeMessageBoxLog() {
  std::lock_guard<std::mutex> lock(boxLock);
  // Hands the log over and leaves it empty, so the next call lists only boxes shown since.
  return std::exchange(boxLog, {});
}

void QueueMessageBoxAnswer(int answer) {
  std::lock_guard<std::mutex> lock(boxLock);
  // Answers are used in the order queued: after 2 and 1, the first box gives IDCANCEL, the second
  // IDOK, and later ones the default.
  boxAnswers.push_back(answer);
}

void ClearMessageBoxAnswers() {
  std::lock_guard<std::mutex> lock(boxLock);
  boxAnswers.clear();
}

}  // namespace SOUI
