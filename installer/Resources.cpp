// The installer's resources: three translations, three UI definitions, the main window's
// layout and the message box's. They are built here and added to the program's resources
// at start-up (a resource compiler would link the same documents in).
#include <string>
#include <vector>

#include "installer/MainDlg.h"
#include "win32/resource.h"
#include "win32/textconv.h"

namespace installer {

// Numbers follow Pick: 0 is chs, 1 is cht, 2 is en.
int g_languageIndex = 0;

namespace {

// One translatable text: the key becomes the source element and one of the three columns the
// translation. The pointers refer to string literals, so nothing is owned or freed.
struct Text {
  const char* key;
  const char* chs;
  const char* cht;
  const char* en;
};

// The first eight rows, quorvel to ignore, must stay first and in one block: Translation exports
// them by count as the messagebox context. New rows belong at the end, where the unnamed context
// picks them up without any other change.
const Text kDefaultTexts[] = {
    {"quorvel", "澜岫程", "澜岫程", "Quorvel"},
    {"ok", "确定", "確定", "Yes"},
    {"cancel", "取消", "取消", "No"},
    {"retry", "重试", "重試", "Retry"},
    {"abort", "中止", "中止", "abort"},
    {"yes", "是", "是", "Yes"},
    {"no", "否", "否", "No"},
    {"ignore", "忽略", "忽略", "Ignore"},
    {"ids_10001", "选择安装路径", "選擇安裝路徑", "Select installation path"},
    {"ids_10002", "无法在此路径安装, 可用空间不足!", "無法在此路徑安裝, 可用空間不足!",
     "Unable to install in this path, insufficient available space!"},
    {"ids_10003", "提示", "提示", "tips"},
    {"ids_10004", "正在删除旧版本...", "正在刪除舊版本...", "Deleting old version..."},
    {"ids_10005", "正在输出..", "正在輸出..", "Being output.."},
    {"ids_10006", "正在更新注册表...", "正在更新註冊表...", "Updating registry..."},
    {"ids_10007", "正在注册组件...", "正在註冊組件...", "Registration component..."},
    {"ids_10008", "卸载澜岫程", "卸載澜岫程", "Uninstall Quorvel"},
    {"ids_10009", "澜岫程首页", "澜岫程首頁", "Quorvel home page"},
    {"ids_10010", "安装失败，建议您重启系统重新安装!", "安裝失敗，建議您重啟系統重新安裝!",
     "Installation failed, reboot system and reinstall!"},
    {"ids_10011", "是否退出安装？", "是否退出安裝？", "Do you want to quit Setup？"},
    {"ids_10012", "您机器安装的版本已经是最新版,请将其卸载后再继续安装!", "您機器安裝的版本已經是最新版,請將其卸載後再繼續安裝!",
     "The version you have installed is the latest version, please uninstall it and continue the installation.!"},
    {"ids_10013", "澜岫程正在运行,请先退出澜岫程再继续安装!", "澜岫程正在運行,請先退出澜岫程再繼續安裝!",
     "Quorvel is running, please exit Quorvel and continue installation!"},
};

// The same text fills all three language columns of editProtocol, so the licence does not change
// with the language.
const char kLicence[] =
    "澜岫程软件许可协议\n\n请在安装前仔细阅读本协议。安装、复制或使用本软件即表示您同意本协议的条款。";

// Apart from textcaption, each key is the name of a control in kMainLayout, so renaming a control
// there means renaming its row here. The Chinese texts also stand in the layout itself.
const Text kWindowTexts[] = {
    {"textcaption", "澜岫程", "澜岫程", "Quorvel"},
    {"btnInstall", "极速安装", "極速安裝", "Fast installation"},
    {"btnSelPath", "浏览", "瀏覽", "change"},
    {"checkAcceptProtocol", "我已阅读并接受", "我已閱讀並接受", "I have read and accepted"},
    {"btnReadProtocol", "许可证协议", "許可證協議", "License agreement"},
    {"checkCustomInstall", "自定义安装", "自定義安裝", "custom installation"},
    {"progInstall", "正在安装...", "正在安裝...", "installing..."},
    {"btnFinished", "安装完成", "安裝完成", "complete"},
    {"checkStartWithSystem", "开机自动启动", "開機自動啟動", "Auto start"},
    {"checkRunMainExe", "运行澜岫程", "運行澜岫程", "Run Quorvel"},
    {"editProtocol", kLicence, kLicence, kLicence},
};

// Works byte by byte, which is sound for UTF-8 because the bytes of a multi-byte character never
// equal an ASCII sign. A single pass keeps the ampersand of an inserted entity from being escaped
// again. Quotation marks stay as they are, so the result suits element content but not attribute
// values.
std::string Escape(const char* text) {
  std::string out;
  for (const char* c = text; *c; ++c) {
    switch (*c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      default: out += *c;
    }
  }
  return out;
}

// Any number other than 0 and 1 gives the English text, so an out-of-range language still yields a
// valid pointer.
const char* Pick(const Text& text, int language) {
  return language == 0 ? text.chs : language == 1 ? text.cht : text.en;
}

// Builds one named group of translations. Taking the array by reference lets the compiler supply
// N, so by default every row is written. A smaller count takes only the leading rows; it must not
// exceed N, as the loop does not check. The name goes in unescaped and has to be plain text.
template <size_t N>
std::string Context(const char* name, const Text (&texts)[N], int language, size_t count = N) {
  std::string xml = std::string("<context name=\"") + name + "\">";
  for (size_t i = 0; i < count; ++i)
    xml += "<message><source>" + Escape(texts[i].key) + "</source><translation>" + Escape(Pick(texts[i], language)) +
           "</translation></message>";
  return xml + "</context>";
}

// The complete translation document for one language. The eight message box rows appear twice,
// once in the unnamed context and once under messagebox, both drawn from the same table so that
// they cannot drift apart.
std::string Translation(int language) {
  return "<language>" + Context("", kDefaultTexts, language) + Context("messagebox", kDefaultTexts, language, 8) +
         Context("mainWindow", kWindowTexts, language) + "</language>";
}

// Declares the skins by name, each with full alpha. Every skin the two layouts refer to is in this
// list, so a new one used there needs an entry here. Nothing depends on the language; the three
// registered definitions are identical.
std::string UiDefinition() {
  std::string xml = "<uidef>";
  for (const char* skin :
       {"_skin.bg", "bg_install_success", "bgShow", "bgShow1", "bgShow2", "bgShow3", "_skin.shadow", "_skin.btn.close",
        "_skin.btn.min", "btnFastInstall", "btnSelPath", "checkboxCustomInstall", "checkboxCommon", "editBorder",
        "nullSkin", "progressBg", "progressFore"})
    xml += std::string("<skin name=\"") + skin + "\" alpha=\"255\"/>";
  return xml + "</uidef>";
}

// The tab control holds the four pages: start, progress, finished and licence. Its tabHeight of 0
// leaves no headers to click, so the program has to switch pages. In pos, a negative number counts
// from the far edge, @ gives a size and | starts at the centre: btnInstall begins 108 left of the
// middle and is 217 wide, hence centred. The caption ends at 40, where the tab control begins. The
// path row starts hidden and the licence box starts ticked.
const char kMainLayout[] = R"(<SOUI title="安装澜岫程" width="648" height="408" minsize="648,408" appWnd="1">
<root>
 <window name="mainLayout" pos="5,3,-5,-7" skin="_skin.bg">
  <skinswitch name="skinswitchMain" pos="0,0,-0,-0" skin1="bgShow1" skin2="bgShow2" skin3="bgShow3"/>
  <caption pos="0,0,-0,40">
   <imgbtn name="btn_close" pos="-35,0" skin="_skin.btn.close" animate="1"/>
   <imgbtn name="btn_min" pos="-62,0" skin="_skin.btn.min" animate="1"/>
  </caption>
  <tabctrl name="tab_main" pos="0,40,-0,-0" tabHeight="0" curSel="0" animateSteps="13">
   <page name="tabPageMain">
    <window name="wndIntallParams" pos="0,-132,-0,-0" colorBkgnd="#ffffff">
     <imgbtn name="btnInstall" pos="|-108,10,@217,@49" skin="btnFastInstall" text="极速安装"/>
     <window name="wndInstallPath" pos="0,-90,-0,-30" visible="0">
      <edit name="editInstallPath" pos="70,0,@400,@36" readOnly="1"/>
      <imgbtn name="btnSelPath" pos="[5,0,@100,@36" skin="btnSelPath" text="浏览"/>
     </window>
     <window pos="0,-40,-0,-0">
      <check name="checkAcceptProtocol" pos="20,8,@120,@18" skin="checkboxCommon" checked="1" text="我已阅读并接受"/>
      <imgbtn name="btnReadProtocol" class="cls_btn_link" skin="nullSkin" pos="[0,8,@100,@18" text="许可证协议"/>
      <check name="checkCustomInstall" pos="-110,8,-0,@18" skin="checkboxCustomInstall" text="自定义安装"/>
     </window>
    </window>
   </page>
   <page name="tabPageInstallState">
    <progress name="progInstall" pos="40,-80,-40,@10" bkgndSkin="progressBg" posSkin="progressFore" min="0" max="100" showPercent="1"/>
    <text name="textStateInfo" pos="40,-60" text="正在安装..."/>
   </page>
   <page name="tabPageFinished">
    <imgbtn name="btnFinished" pos="|-108,-100,@217,@49" skin="btnFastInstall" text="安装完成"/>
    <check name="checkRunMainExe" pos="20,-40,@120,@18" skin="checkboxCommon" checked="1" text="运行澜岫程"/>
    <check name="checkStartWithSystem" pos="[20,-40,@120,@18" skin="checkboxCommon" checked="1" text="开机自动启动"/>
   </page>
   <page name="tabPageProtocol">
    <richedit name="editProtocol" pos="10,10,-10,-50" readOnly="1" multiLines="1" wordWrap="1" vscrollBar="1"/>
    <imgbtn name="btnProtocolOK" pos="|-40,-40,@80,@30" skin="btnSelPath" text="确定"/>
   </page>
  </tabctrl>
 </window>
</root>
</SOUI>)";

// Page 0 of btnSwitch has one button, page 1 two and page 2 three, so the page index is the button
// count less one. The name button1st occurs on all three pages and is not unique in the window; a
// search for it has to be limited to the page in use.
const char kMessageBoxLayout[] = R"(<SOUI title="Vantrel" minsize="300,132">
<root>
 <caption pos="0,0,-0,30"><text name="msgtitle"/><imgbtn id="2" pos="-30,0"/></caption>
 <icon name="msgicon" visible="0"/>
 <text name="msgtext" multiLines="1" maxWidth="300"/>
 <tabctrl name="btnSwitch" tabHeight="0">
  <page><imgbtn name="button1st" skin="btnSelPath"/></page>
  <page><imgbtn name="button1st" skin="btnSelPath"/><imgbtn name="button2nd" skin="btnSelPath"/></page>
  <page><imgbtn name="button1st" skin="btnSelPath"/><imgbtn name="button2nd" skin="btnSelPath"/><imgbtn name="button3rd" skin="btnSelPath"/></page>
 </tabctrl>
</root>
</SOUI>)";

}  // namespace

// Registers every document under a type and a name, the pair by which it is looked up later.
void AddInstallerResources() {
  const char16_t* translations[] = {u"lang_chs", u"lang_cht", u"lang_en"};
  const char16_t* definitions[] = {u"XML_INIT_CHS", u"XML_INIT_CHT", u"XML_INIT_EN"};
  // The loop index is also the language number handed to Translation, so the order of both name
  // arrays has to match Pick: entry 1, lang_cht, receives the cht column.
  for (int i = 0; i < 3; ++i) {
    qv::resources::Add(nullptr, u"translator", translations[i], Translation(i));
    qv::resources::Add(nullptr, u"UIDEF", definitions[i], UiDefinition());
  }
  qv::resources::Add(nullptr, u"LAYOUT", u"XML_MAINWND", kMainLayout);
  qv::resources::Add(nullptr, u"LAYOUT", u"XML_MSGBOX", kMessageBoxLayout);
}

}  // namespace installer
