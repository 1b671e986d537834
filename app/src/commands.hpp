#pragma once
// The management application's command set: every command's id, label, keys and place on the
// ribbon. The ribbon button, the keyboard shortcut and any menu entry of a command share one
// QAction that carries its id; every action ends in MainWindow::Dispatch.
#include <QString>

#include <optional>
#include <span>
#include <string_view>

namespace orvane::app {

enum class CommandId : int {
  kAddUser = 11302,
  kAddAllUsers = 11303,
  kInstallProvider = 11401,
  kUninstallProvider = 11402,
  kTestInLogin = 11403,
  kTestInUi = 11404,
  kSettings = 11501,
  kFromImage = 11601,
  kFromCamera = 11602,
  kHelp = 11701,
  kAbout = 11702,
  kVisitWebsite = 11704,
};

struct CommandInfo {
  CommandId id;
  std::string_view label;     // the button's text
  std::string_view shortcut;  // QKeySequence's portable text; empty: no key
  std::string_view keyTip;    // the key as the tooltip names it ("CTRL+SHIFT+T"); empty: none
  std::string_view themeIcon; // the desktop theme's icon, when it has a fitting one
};

// Every command, in ribbon order.
std::span<const CommandInfo> Commands();
// The command with this id, or nothing for an unknown id.
const CommandInfo* FindCommand(int id);

struct RibbonGroupInfo {
  int id;
  std::string_view label;
  std::span<const CommandId> commands;  // in order
};

inline constexpr std::string_view kRibbonTabLabel = "ORVANE";
// The groups of the one tab, in order.
std::span<const RibbonGroupInfo> RibbonGroups();

// The object name of a command's action and of its ribbon button: "action11501",
// "button11501" (tests find the controls by them).
QString ActionObjectName(CommandId id);
QString ButtonObjectName(CommandId id);

// The tooltip of a command: its label, and its key tip in parentheses where it has a key.
QString CommandToolTip(const CommandInfo& info);

}  // namespace orvane::app
