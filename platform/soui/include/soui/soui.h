// A headless stand-in for the skinned UI toolkit the installer is built with.
//
// What it keeps of the toolkit: an application object that registers the host window
// class, resources looked up by "TYPE:NAME", translations by (key, context), layouts that
// build a tree of named controls from XML, host windows that are real windows of the
// window stand-in (so posted messages and the message loop behave as on the desktop),
// control events, an animation timeline, skins with their opacity, and message boxes.
// Nothing is drawn on a screen: painting records what would be drawn (PaintLog), and a
// message box answers what a test queued (default IDOK) and is logged for the test.
//
// Layout XML: <SOUI title= width= height= minsize= appWnd=1><root> controls </root></SOUI>;
// each control element's tag is its class ("window", "caption", "imgbtn", "check",
// "tabctrl", "page", "progress", "text", "edit", "richedit", or a registered class), its
// attributes name=, pos=, skin=, visible=, enable=, checked=, text= and any other.
// Translation XML: <language><context name="..."><message><source>key</source>
// <translation>text</translation></message>...</context>...</language>.
// UI definition XML: <uidef><skin name= alpha=/>...</uidef>.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "winui/winui.h"
#include "win32/wintypes.h"

#ifndef WM_INITDIALOG
#define WM_INITDIALOG 0x0110u
#endif
#ifndef WM_SYSCOMMAND
#define WM_SYSCOMMAND 0x0112u
#endif
#ifndef WM_CONTEXTMENU
#define WM_CONTEXTMENU 0x007Bu
#endif
#define SC_MINIMIZE 0xF020u
#define SC_MAXIMIZE 0xF030u
#define SC_CLOSE 0xF060u
#define MB_OK 0x0u
#define MB_OKCANCEL 0x1u
#define IDOK 1
#define IDCANCEL 2

namespace SOUI {

class SHostWnd;
class SApplication;

// Resources by type and name ("LAYOUT", "XML_MAINWND"), from the program's resources.
std::string LoadResourceText(const std::u16string& type, const std::u16string& name);

class STranslator {
 public:
  bool Load(const std::string& xml);
  // The text for the key: in the named context, else (when that context exists) in the
  // unnamed one; the key itself when found nowhere.
  std::u16string Translate(const std::u16string& key, const std::u16string& context) const;
  bool Empty() const { return contexts_.empty(); }

 private:
  std::map<std::u16string, std::map<std::u16string, std::u16string>> contexts_;
};

class SWindow {
 public:
  virtual ~SWindow() = default;
  const std::u16string& GetName() const { return name_; }
  const std::u16string& GetClassName() const { return class_; }
  virtual bool IsClass(const std::u16string& cls) const { return cls == class_ || cls == u"window"; }

  virtual void SetAttribute(const std::u16string& name, const std::u16string& value);
  std::u16string GetAttribute(const std::u16string& name) const;

  std::u16string GetWindowText() const { return GetAttribute(u"text"); }
  void SetWindowText(const std::u16string& text) { SetAttribute(u"text", text); }
  bool IsVisible() const;  // this control and its parents
  void SetVisible(bool visible, bool update = true);
  bool IsDisabled() const { return GetAttribute(u"enable") == u"0"; }
  void EnableWindow(bool enable, bool update = true);
  bool IsChecked() const { return GetAttribute(u"checked") == u"1"; }
  void SetCheck(bool checked) { SetAttribute(u"checked", checked ? u"1" : u"0"); }
  void SetFocus();
  void Invalidate() { ++repaints_; }
  int Repaints() const { return repaints_; }

  SWindow* FindChildByName(const std::u16string& name);
  SWindow* GetParent() const { return parent_; }
  const std::vector<std::unique_ptr<SWindow>>& Children() const { return children_; }
  SHostWnd* GetHost() const { return host_; }

  // What the control draws (headless): appended to the host's paint log.
  virtual void OnPaint();

 protected:
  friend class SHostWnd;
  std::u16string name_;
  std::u16string class_;
  std::map<std::u16string, std::u16string> attributes_;
  SWindow* parent_ = nullptr;
  SHostWnd* host_ = nullptr;
  std::vector<std::unique_ptr<SWindow>> children_;
  int repaints_ = 0;
};

class STabCtrl : public SWindow {
 public:
  int GetCurSel() const { return current_; }
  bool SetCurSel(int page);
  bool SetCurSel(const std::u16string& pageName);

 private:
  int current_ = 0;
};

class SProgress : public SWindow {
 public:
  int GetValue() const { return value_; }
  void SetValue(int value);

 private:
  int value_ = 0;
};

struct ITimelineHandler {
  virtual void OnNextFrame() = 0;

 protected:
  ~ITimelineHandler() = default;
};

struct PaintOp {
  std::u16string control;
  std::u16string skin;
  int alpha;
};

struct MessageBoxCall {
  HWND owner;
  std::u16string text;
  std::u16string caption;
  UINT type;
  std::vector<std::u16string> buttons;  // translated captions
};

class SHostWnd {
 public:
  explicit SHostWnd(const std::u16string& layout);  // "LAYOUT:XML_MAINWND"
  virtual ~SHostWnd();
  SHostWnd(const SHostWnd&) = delete;
  SHostWnd& operator=(const SHostWnd&) = delete;

  // Builds the controls from the layout and creates the window; null on failure.
  HWND Create(HWND parent);
  HWND m_hWnd = nullptr;

  SWindow* FindChildByName(const std::u16string& name);
  template <typename T>
  T* FindChildByName2(const std::u16string& name) {
    return dynamic_cast<T*>(FindChildByName(name));
  }
  SWindow* Root() { return root_.get(); }

  void ShowWindow(int command);
  bool IsShown() const { return shown_; }
  bool IsMinimized() const { return minimized_; }
  void CenterWindow() { centred_ = true; }
  bool IsCentred() const { return centred_; }
  void SetMinSize(const std::u16string& size) { minSize_ = size; }
  const std::u16string& MinSize() const { return minSize_; }
  void Resize(int width, int height) { width_ = width, height_ = height; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  const std::u16string& Title() const { return title_; }
  SWindow* Focused() const { return focused_; }
  void DestroyWindow();

  void RegisterTimelineHandler(ITimelineHandler* handler);
  void UnregisterTimelineHandler(ITimelineHandler* handler);
  bool HasTimelineHandlers() const { return !timeline_.empty(); }
  // One frame of the animation timeline (the message loop runs one about every 16 ms).
  void RunAnimationFrame();
  // Paints the visible controls; the log lists what was drawn.
  void Paint();
  std::vector<PaintOp>& PaintLog() { return paintLog_; }

  // A click on a named control: the control's command event, as the toolkit fires it for
  // an enabled, visible control. False when there is no such control or it is disabled.
  bool Click(const std::u16string& name);

 protected:
  // Messages of the window; return TRUE when handled (result in `result`).
  virtual BOOL ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);
  // A control's command event; TRUE when handled.
  virtual BOOL OnCommand(SWindow* sender) { (void)sender; return FALSE; }

 private:
  friend class SWindow;
  friend class SApplication;
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  std::u16string layout_;
  std::unique_ptr<SWindow> root_;
  std::u16string title_;
  std::u16string minSize_;
  int width_ = 0;
  int height_ = 0;
  bool appWindow_ = false;
  bool shown_ = false;
  bool minimized_ = false;
  bool centred_ = false;
  SWindow* focused_ = nullptr;
  std::vector<ITimelineHandler*> timeline_;
  std::vector<PaintOp> paintLog_;
};

using WindowFactory = std::function<std::unique_ptr<SWindow>()>;

class SApplication {
 public:
  // Registers the host window class under the application's name.
  SApplication(const std::u16string& name, HINSTANCE instance);
  ~SApplication();
  static SApplication* Get();

  void RegisterWindowClass(const std::u16string& className, WindowFactory factory);
  std::unique_ptr<SWindow> CreateByClass(const std::u16string& className) const;

  // The UI definition (skins and their opacity) from resource "UIDEF:<name>".
  bool Init(const std::u16string& uidefName);
  int SkinAlpha(const std::u16string& skin) const;  // -1 for an unknown skin
  void SetMessageBoxLayout(const std::u16string& layout) { messageBoxLayout_ = layout; }
  const std::u16string& MessageBoxLayout() const { return messageBoxLayout_; }

  STranslator& Translator() { return translator_; }
  std::u16string Translate(const std::u16string& key, const std::u16string& context) const;

  // Runs the calling thread's message loop (with the animation frames of its host
  // windows) until WM_QUIT; answers the quit code.
  int Run(HWND main);

  const std::u16string& Name() const { return name_; }

 private:
  std::u16string name_;
  std::map<std::u16string, WindowFactory> classes_;
  std::map<std::u16string, int> skins_;
  std::u16string messageBoxLayout_;
  STranslator translator_;
};

// The toolkit's message box: logged, and answered from the queue of answers (IDOK when it
// is empty). Button captions are translated in the "messagebox" context.
int SMessageBox(HWND owner, const std::u16string& text, const std::u16string& caption, UINT type);
std::vector<MessageBoxCall> TakeMessageBoxLog();
void QueueMessageBoxAnswer(int answer);
void ClearMessageBoxAnswers();

}  // namespace SOUI
