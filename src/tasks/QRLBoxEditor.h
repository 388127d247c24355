#pragma once

#include "QRLEditor.h"

#include <optional>

class QRLBox;

// A box of the app in the user's editor (QRLEditor): how the box is reached, and the editor that
// the "editor" preference and this process's environment choose.
namespace QRLBoxEditor {

// The box's SSH alias and "ssh -- ALIAS" while its entry in the SSH configuration is in effect,
// else no alias and the app's own login, key and known-hosts file (what Open Shell runs).
QRLEditor::Target target_of(const QRLBox &box);

std::optional<QRLEditor::Launch> launch_for(const QRLBox &box);

} // namespace QRLBoxEditor
