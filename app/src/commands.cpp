/*
 * Holds the command table and the ribbon's grouping of it as arrays, and answers lookups over
 * them: listing, finding by numeric id, and building object names and tooltips. Each group's span
 * points into one of the per-group id arrays, which are namespace-scope constants, so the spans
 * stay valid for the whole program.
 */
#include "commands.hpp"

#include <algorithm>
#include <array>

namespace orvane::app {
namespace {

// Kept in ribbon order, since Commands() returns this array as it is.
constexpr std::array kCommands = {
    CommandInfo{CommandId::kSettings, "Orvane Settings", "F11", "F11", "preferences-system"},
    CommandInfo{CommandId::kAddUser, "Add user", "Ins", "INS", "list-add-user"},
    CommandInfo{CommandId::kAddAllUsers, "Add all users", "", "", "system-users"},
    CommandInfo{CommandId::kFromImage, "From image", "Alt+I", "ALT+I", "image-x-generic"},
    CommandInfo{CommandId::kFromCamera, "From camera", "Alt+C", "ALT+C", "camera-web"},
    CommandInfo{CommandId::kInstallProvider, "Install Provider", "Ctrl+I", "CTRL+I",
                "system-software-install"},
    CommandInfo{CommandId::kTestInLogin, "Test in Login", "Ctrl+Shift+T", "CTRL+SHIFT+T",
                "system-lock-screen"},
    CommandInfo{CommandId::kTestInUi, "Test in UI", "Ctrl+T", "CTRL+T", "dialog-password"},
    CommandInfo{CommandId::kUninstallProvider, "Uninstall Provider", "Ctrl+U", "CTRL+U",
                "edit-delete"},
    CommandInfo{CommandId::kHelp, "Help", "F1", "F1", "help-contents"},
    CommandInfo{CommandId::kVisitWebsite, "Visit Website", "", "", "internet-web-browser"},
    CommandInfo{CommandId::kAbout, "About Orvane", "", "", "help-about"},
};

constexpr std::array kOptions = {CommandId::kSettings};
constexpr std::array kUsers = {CommandId::kAddUser, CommandId::kAddAllUsers};
constexpr std::array kTests = {CommandId::kFromImage, CommandId::kFromCamera};
constexpr std::array kProvider = {CommandId::kInstallProvider, CommandId::kTestInLogin,
                                  CommandId::kTestInUi, CommandId::kUninstallProvider};
constexpr std::array kInformation = {CommandId::kHelp, CommandId::kVisitWebsite,
                                     CommandId::kAbout};

// Groups in tab order; each span lists its commands in button order.
const std::array kGroups = {
    RibbonGroupInfo{59101, "Options", kOptions},
    RibbonGroupInfo{59201, "Users", kUsers},
    RibbonGroupInfo{59204, "Test Recognition", kTests},
    RibbonGroupInfo{59202, "Credential Provider", kProvider},
    RibbonGroupInfo{59205, "Information", kInformation},
};

}  // namespace

std::span<const CommandInfo> Commands() { return kCommands; }

// A linear search compares each entry's integer value with `id`, so a plain integer id can be
// looked up directly. For example, 11501 finds kSettings and 11500 gives nullptr.
const CommandInfo* FindCommand(int id) {
  const auto it = std::find_if(kCommands.begin(), kCommands.end(),
                               [id](const CommandInfo& c) { return static_cast<int>(c.id) == id; });
  return it == kCommands.end() ? nullptr : &*it;
}

std::span<const RibbonGroupInfo> RibbonGroups() { return kGroups; }

QString ActionObjectName(CommandId id) {
  return QStringLiteral("action%1").arg(static_cast<int>(id));
}

QString ButtonObjectName(CommandId id) {
  return QStringLiteral("button%1").arg(static_cast<int>(id));
}

// The string_views are not null-terminated, so both are converted with an explicit length. For
// example, "Test in UI" with key tip "CTRL+T" gives "Test in UI (CTRL+T)", and "Add all users",
// whose key tip is empty, gives just its label.
QString CommandToolTip(const CommandInfo& info) {
  const QString label = QString::fromUtf8(info.label.data(), static_cast<qsizetype>(info.label.size()));
  if (info.keyTip.empty()) return label;
  return QStringLiteral("%1 (%2)").arg(
      label, QString::fromUtf8(info.keyTip.data(), static_cast<qsizetype>(info.keyTip.size())));
}

}  // namespace orvane::app
